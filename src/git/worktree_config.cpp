#include "git/worktree_config.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <span>
#include <vector>

#include <cerrno>

#include "common/file_io.h"
#include "common/json_text.h"
#include "common/os_error.h"
#include "common/user_path_open.h"
#include "common/quote.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "git/repo_path.h"

namespace worktree_config {

using common::Json;
using common::OrderedJson;

namespace {

std::string path_text(const std::filesystem::path& p) { return common::utf8::decode_lossy(p.native()); }

// A path as messages show it: whole unless it is very long (a repository path is the caller's, and
// an error must stay short whatever it was given).
std::string shown_path(const std::filesystem::path& p) { return common::cut_for_message(path_text(p)); }

// The repository folder, held open: every later step reads and writes in this one folder, whatever
// links on its path lead to meanwhile. None when nothing is there (or a part of the path is no
// folder): the defaults apply. A path that cannot be examined (too long, not searchable, a loop of
// links) is an error, so the settings a repository carries are never silently passed over. A
// repository path that leads through the kernel's process links (/proc/self/cwd,
// /proc/<pid>/root/...) names the application's own working folder or another process's files, not
// a repository of the user's: refused before anything is examined, read or written there, as every
// reader of a user's files refuses such a path.
Result<std::optional<common::UniqueFd>> hold_repo_folder(const std::filesystem::path& repo_path) {
  auto held = common::open_user_folder(repo_path, common::Resolution::kernel_when_allowed);
  if (held) return std::optional<common::UniqueFd>(std::move(*held));
  if (held.error() == common::os_error_text(ENOENT) || held.error() == common::os_error_text(ENOTDIR))
    return std::optional<common::UniqueFd>();
  return fail("Failed to read " + shown_path(config_file_path(repo_path)) + ": " + held.error());
}

// Whether the settings file is there in the held repository folder (a link there counts). Only
// its absence (nothing there, or a component that is not a folder) means the defaults.
Result<bool> settings_file_present(const common::UniqueFd& repo, const std::filesystem::path& repo_path) {
  struct stat st {};
  if (::fstatat(repo.get(), std::string(kSettingsFileInRepo).c_str(), &st, 0) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return fail("Failed to read " + shown_path(config_file_path(repo_path)) + ": " + common::last_os_error_text());
}

constexpr std::string_view kSettingsKeys[] = {"dependencyLinkDirs", "copyEnvFiles", "envFilePatterns",
                                              "commitExcludePatterns", "blockDependencyMutationCommands"};

// The first key repeated where the file's reader judges the file: "worktree" at the top level, or
// one of the five settings keys directly inside the worktree object. Everything else in the file
// (other top-level sections, unknown members of the worktree object and what they hold) belongs to
// other users of the file and is kept, not judged. The text has already parsed.
std::optional<std::string> repeated_settings_key(std::string_view text) {
  std::optional<std::string> repeated;
  std::string top_key;
  int worktree_objects = 0;
  bool in_worktree_object = false;
  std::vector<std::string> seen;
  try {
    auto judge = [&](int depth, Json::parse_event_t event, Json& parsed) {
      if (repeated) return false;
      if (event == Json::parse_event_t::object_start && depth == 1 && top_key == "worktree") {
        in_worktree_object = true;
        seen.clear();
      } else if (event == Json::parse_event_t::object_end && depth == 1) {
        in_worktree_object = false;
      } else if (event == Json::parse_event_t::key) {
        const std::string& key = parsed.get_ref<const std::string&>();
        if (depth == 1) {
          top_key = key;
          if (key == "worktree" && ++worktree_objects > 1) repeated = key;
        } else if (depth == 2 && in_worktree_object &&
                   std::find(std::begin(kSettingsKeys), std::end(kSettingsKeys), key) != std::end(kSettingsKeys)) {
          if (std::find(seen.begin(), seen.end(), key) != seen.end()) repeated = key;
          else seen.push_back(key);
        }
      }
      return true;
    };
    const Json reparsed = Json::parse(text.begin(), text.end(), judge);
    (void)reparsed;
  } catch (const Json::exception&) {
    // Already parsed once; nothing more to find.
  }
  return repeated;
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out;
}

// The file's "worktree" object as read: each member optional (absent or null keeps the default).
struct PartialAgentWorktreeConfig {
  std::optional<std::vector<std::string>> dependency_link_dirs;
  std::optional<bool> copy_env_files;
  std::optional<std::vector<std::string>> env_file_patterns;
  std::optional<std::vector<std::string>> commit_exclude_patterns;
  std::optional<bool> block_dependency_mutation_commands;
};

Result<PartialAgentWorktreeConfig> read_partial(const Json& worktree) {
  auto fields = TRY(json_read::Fields::of(worktree, "struct PartialAgentWorktreeConfig"));
  PartialAgentWorktreeConfig p;
  p.dependency_link_dirs = TRY(fields.optional<std::vector<std::string>>("dependencyLinkDirs"));
  p.copy_env_files = TRY(fields.optional<bool>("copyEnvFiles"));
  p.env_file_patterns = TRY(fields.optional<std::vector<std::string>>("envFilePatterns"));
  p.commit_exclude_patterns = TRY(fields.optional<std::vector<std::string>>("commitExcludePatterns"));
  p.block_dependency_mutation_commands = TRY(fields.optional<bool>("blockDependencyMutationCommands"));
  return p;
}

// Lays the file's members over the defaults; the lists are normalised as they merge.
Result<AgentWorktreeConfig> merge_over_defaults(PartialAgentWorktreeConfig p) {
  AgentWorktreeConfig c;
  if (p.dependency_link_dirs)
    c.dependency_link_dirs = TRY(validate_relative_paths(std::move(*p.dependency_link_dirs), kDependencyLinkDirsLabel, false));
  if (p.env_file_patterns)
    c.env_file_patterns = TRY(validate_relative_paths(std::move(*p.env_file_patterns), kEnvFilePatternsLabel, true));
  if (p.commit_exclude_patterns)
    c.commit_exclude_patterns =
        TRY(validate_relative_paths(std::move(*p.commit_exclude_patterns), kCommitExcludePatternsLabel, true));
  c.copy_env_files = p.copy_env_files.value_or(c.copy_env_files);
  c.block_dependency_mutation_commands = p.block_dependency_mutation_commands.value_or(c.block_dependency_mutation_commands);
  return c;
}

// The settings file is the repository's, so anyone who can commit chooses what stands there: it is
// read only as a regular file reached inside the repository without following a link (".quillbay"
// included), and only up to kMaxSettingsFileBytes.
Result<std::string> read_settings_text(const common::UniqueFd& folder, std::string_view relative) {
  const common::RegularFile file = TRY(common::RegularFile::open_beneath(folder, relative));
  std::string text = TRY(common::read_regular_file_bounded(file, kMaxSettingsFileBytes));
  TRY(json_read::check_utf8_text(text));
  return text;
}

// A save writes into the folder the page names: only an absolute path inside a git work tree (a
// relative or empty one would land in the application's own working folder). The folder is held
// before git is asked, and git's answer holds for it only when the folder git looked at is this
// very one: a link on the path that changes meanwhile cannot have the check approve one folder and
// the write land in another.
Result<common::UniqueFd> hold_checked_repo(const std::filesystem::path& repo_path) {
  const std::string shown = common::quote_for_message(path_text(repo_path));
  if (!repo_path.is_absolute()) return fail("Repository path must be absolute: " + shown);
  auto holding = hold_repo_folder(repo_path);
  // A path that is no repository (or cannot be reached at all) answers with the check's own texts.
  const std::string checked =
      TRY(git_workspace::check_local_repo_path(repo_path.native(), git_workspace::kRepoPathGitDeadline));
  auto held = TRY(std::move(holding));
  struct stat ours {}, theirs {};
  if (!held || ::fstat(held->get(), &ours) != 0 || ::stat(checked.c_str(), &theirs) != 0 ||
      ours.st_dev != theirs.st_dev || ours.st_ino != theirs.st_ino)
    return fail("Repository path " + shown + " changed while it was checked; nothing was written");
  return std::move(*held);
}

// The held repository's ".quillbay" folder, made when missing; never one that is a symbolic link
// (it could lead anywhere on disk): "Refusing to write through {}: it is a symbolic link".
Result<common::UniqueFd> open_settings_folder(const common::UniqueFd& repo, const std::filesystem::path& repo_path) {
  const auto folder_path = repo_path / kSettingsFolderInRepo;
  const std::string name(kSettingsFolderInRepo);
  auto open_folder = [&] {
    return common::UniqueFd(::openat(repo.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  };
  common::UniqueFd folder = open_folder();
  if (!folder && errno == ENOENT) {
    if (::mkdirat(repo.get(), name.c_str(), 0777) != 0 && errno != EEXIST)
      return fail("Failed to create " + shown_path(folder_path) + ": " + common::last_os_error_text());
    folder = open_folder();
  }
  if (folder) return folder;
  const int err = errno;
  struct stat st {};
  if (::fstatat(repo.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    return fail("Refusing to write through " + path_text(folder_path) + ": it is a symbolic link");
  return fail("Failed to create " + shown_path(folder_path) + ": " + common::os_error_text(err));
}

// The settings of the held repository folder (the defaults when it holds none).
Result<AgentWorktreeConfig> load_from(const common::UniqueFd& repo, const std::filesystem::path& repo_path) {
  auto path = config_file_path(repo_path);
  if (!TRY(settings_file_present(repo, repo_path))) return AgentWorktreeConfig{};
  auto text = read_settings_text(repo, kSettingsFileInRepo);
  if (!text) return fail("Failed to read " + shown_path(path) + ": " + text.error());
  auto parse_failure = [&](const std::string& why) { return fail("Failed to parse " + shown_path(path) + ": " + why); };
  auto parsed = common::parse_payload(*text);
  if (!parsed) return parse_failure(parsed.error());
  // Every fault of the file's text is placed at its line and column.
  const json_read::TextFaults faults;
  auto placed = [&](std::string why) { return parse_failure(faults.placed(std::move(why), parsed->value, *text)); };
  if (!parsed->value.is_object()) return placed(json_read::invalid_type(parsed->value, "struct QuillbayConfigFile"));
  if (parsed->duplicate_within("worktree"))
    if (auto repeated = repeated_settings_key(*text)) {
      static constexpr std::string_view kWorktree[] = {"worktree"};
      const auto path = *repeated == "worktree" ? std::span<const std::string_view>() : std::span(kWorktree);
      const auto at = json_read::repeated_key_end(*text, path, *repeated);
      return parse_failure(json_read::duplicate_field(*repeated) +
                           json_read::text_position(*text, at.value_or(text->size())));
    }
  auto it = parsed->value.find("worktree");
  if (it == parsed->value.end() || it->is_null()) return AgentWorktreeConfig{};
  auto partial = read_partial(*it);
  if (!partial) return placed(std::move(partial.error()));
  auto merged = TRY(merge_over_defaults(std::move(*partial)));
  return validate_agent_worktree_config(std::move(merged));
}

// The settings and where they come from, read from the held repository folder.
Result<AgentWorktreeConfigStatus> status_from(const common::UniqueFd& repo, const std::filesystem::path& repo_path) {
  auto config = TRY(load_from(repo, repo_path));
  std::string source = TRY(settings_file_present(repo, repo_path)) ? "project" : "default";
  return AgentWorktreeConfigStatus{std::move(config), path_text(config_file_path(repo_path)), std::move(source)};
}

}  // namespace

OrderedJson to_json(const AgentWorktreeConfig& c) {
  OrderedJson j;
  j["dependencyLinkDirs"] = c.dependency_link_dirs;
  j["copyEnvFiles"] = c.copy_env_files;
  j["envFilePatterns"] = c.env_file_patterns;
  j["commitExcludePatterns"] = c.commit_exclude_patterns;
  j["blockDependencyMutationCommands"] = c.block_dependency_mutation_commands;
  return j;
}

OrderedJson to_json(const AgentWorktreeConfigStatus& s) {
  OrderedJson j;
  j["config"] = to_json(s.config);
  j["configPath"] = s.config_path;
  j["source"] = s.source;
  return j;
}

Result<AgentWorktreeConfig> read_json(const Json& value, json_read::Tag<AgentWorktreeConfig>) {
  auto fields = TRY(json_read::Fields::of(value, "struct AgentWorktreeConfig"));
  AgentWorktreeConfig c;
  c.dependency_link_dirs = TRY(fields.required<std::vector<std::string>>("dependencyLinkDirs"));
  c.copy_env_files = TRY(fields.required<bool>("copyEnvFiles"));
  c.env_file_patterns = TRY(fields.required<std::vector<std::string>>("envFilePatterns"));
  c.commit_exclude_patterns = TRY(fields.required<std::vector<std::string>>("commitExcludePatterns"));
  c.block_dependency_mutation_commands = TRY(fields.required<bool>("blockDependencyMutationCommands"));
  return c;
}

std::filesystem::path config_file_path(const std::filesystem::path& repo_path) {
  return repo_path / kSettingsFileInRepo;
}

Result<std::vector<std::string>> validate_relative_paths(std::vector<std::string> entries, std::string_view label,
                                                         bool patterns_allowed) {
  const std::string lbl(label);
  for (std::string& entry : entries) {
    std::string shown(common::utf8::trim(entry));
    if (shown.empty()) return fail(lbl + " cannot contain empty entries");
    for (char& c : shown)
      if (c == '\\') c = '/';
    const std::string quoted = common::debug_quote(shown);
    if (shown.find('\0') != std::string::npos) return fail(lbl + " contains a NUL byte: " + quoted);
    if (shown.front() == '/') return fail(lbl + " must be repo-relative: " + quoted);
    if (shown.front() == '!') return fail(lbl + " does not support negated patterns: " + quoted);
    if (!patterns_allowed && shown.find_first_of("*?[]") != std::string::npos)
      return fail(lbl + " entries must be literal relative directories: " + quoted);
    while (!shown.empty() && shown.back() == '/') shown.pop_back();
    // Component walk: "." is harmless, ".." escapes, ".git" reaches git's own files.
    size_t start = 0;
    while (start <= shown.size()) {
      size_t end = shown.find('/', start);
      if (end == std::string::npos) end = shown.size();
      std::string_view component = std::string_view(shown).substr(start, end - start);
      if (component == "..") return fail(lbl + " must stay inside the repo: " + quoted);
      if (component == ".git") return fail(lbl + " cannot reference .git: " + quoted);
      start = end + 1;
    }
    entry = std::move(shown);
  }
  return entries;
}

Result<AgentWorktreeConfig> validate_agent_worktree_config(AgentWorktreeConfig config) {
  config.dependency_link_dirs =
      TRY(validate_relative_paths(std::move(config.dependency_link_dirs), kDependencyLinkDirsLabel, false));
  config.env_file_patterns = TRY(validate_relative_paths(std::move(config.env_file_patterns), kEnvFilePatternsLabel, true));
  config.commit_exclude_patterns =
      TRY(validate_relative_paths(std::move(config.commit_exclude_patterns), kCommitExcludePatternsLabel, true));
  return config;
}

Result<git_workspace::GitignoreMatcher> compile_gitignore_patterns(const std::vector<std::string>& lines,
                                                                  std::string_view label) {
  for (const std::string& line : lines) {
    auto single = git_workspace::GitignoreMatcher::compile({line});
    if (!single)
      return fail("Invalid " + std::string(label) + " pattern " + common::debug_quote(line) + ": " + single.error());
  }
  auto matcher = git_workspace::GitignoreMatcher::compile(lines);
  if (!matcher) return fail("Invalid " + std::string(label) + " patterns: " + matcher.error());
  return matcher;
}

Result<AgentWorktreeConfig> load_agent_worktree_config(const std::filesystem::path& repo_path) {
  auto repo = TRY(hold_repo_folder(repo_path));
  if (!repo) return AgentWorktreeConfig{};
  return load_from(*repo, repo_path);
}

Result<AgentWorktreeConfigStatus> get_agent_worktree_config(const std::filesystem::path& repo_path) {
  auto repo = TRY(hold_repo_folder(repo_path));
  if (!repo) return AgentWorktreeConfigStatus{AgentWorktreeConfig{}, path_text(config_file_path(repo_path)), "default"};
  return status_from(*repo, repo_path);
}

Result<AgentWorktreeConfigStatus> save_agent_worktree_config(const std::filesystem::path& repo_path,
                                                             AgentWorktreeConfig config) {
  config = TRY(validate_agent_worktree_config(std::move(config)));
  const common::UniqueFd repo = TRY(hold_checked_repo(repo_path));
  const common::UniqueFd folder = TRY(open_settings_folder(repo, repo_path));
  const std::string shown = shown_path(config_file_path(repo_path));
  const std::string name(kSettingsFileName);

  Json root = Json::object();
  struct stat st {};
  if (::fstatat(folder.get(), name.c_str(), &st, 0) != 0) {
    if (errno != ENOENT) return fail("Failed to read " + shown + ": " + common::last_os_error_text());
  } else {
    auto text = read_settings_text(folder, kSettingsFileName);
    if (!text) return fail("Failed to read " + shown + ": " + text.error());
    if (!common::utf8::trim(*text).empty()) {
      auto parsed = common::parse_json(*text);
      if (!parsed) return fail("Failed to parse " + shown + ": " + parsed.error());
      if (!parsed->is_object()) return fail(shown + " must contain a JSON object");
      root = std::move(*parsed);
    }
  }

  // The document is regenerated whole: keys sorted at every level, two-space indent.
  root["worktree"] = Json::parse(common::to_compact(to_json(config)));
  auto written = common::write_file_atomically_at(folder.get(), name, common::to_pretty(root) + "\n");
  if (!written) return fail("Failed to write " + shown + ": " + written.error());
  return status_from(repo, repo_path);
}

std::string config_summary(const AgentWorktreeConfig& c) {
  return "dependency_link_dirs=" + join(c.dependency_link_dirs) + " copy_env_files=" +
         (c.copy_env_files ? "true" : "false") + " env_file_patterns=" + join(c.env_file_patterns) +
         " commit_exclude_patterns=" + join(c.commit_exclude_patterns) +
         " block_dependency_mutation_commands=" + (c.block_dependency_mutation_commands ? "true" : "false");
}

}  // namespace worktree_config
