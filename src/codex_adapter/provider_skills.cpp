#include "codex_adapter/provider_skills.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "common/file_io.h"
#include "common/os_error.h"
#include "common/provider.h"
#include "common/text_lines.h"
#include "common/unicode_case.h"
#include "common/utf8.h"
#include "log/logging.h"
#include "platform/app_dirs.h"

namespace provider_skills {
namespace {

namespace fs = std::filesystem;
using common::utf8::trim;

constexpr std::string_view kNoDescription = "No description available.";

std::string path_text(const fs::path& path) { return common::utf8::decode_lossy(path.native()); }

std::optional<fs::path> env_home(const char* variable) {
  const char* value = std::getenv(variable);
  // An empty value names no folder (joined, it would be read against the working directory).
  if (!value || !*value || !common::utf8::is_valid(value)) return std::nullopt;
  return fs::path(value);
}

// The text without any number of c at either end.
std::string_view strip_all(std::string_view text, char c) {
  const size_t start = text.find_first_not_of(c);
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(c) - start + 1);
}

// "# Title" on the first line that starts with exactly "# ", when the title is not blank.
std::optional<std::string> heading_title(const std::vector<std::string_view>& lines) {
  for (std::string_view line : lines) {
    if (!line.starts_with("# ")) continue;
    std::string_view title = trim(line.substr(2));
    if (title.empty()) return std::nullopt;
    return std::string(title);
  }
  return std::nullopt;
}

// The first line outside front matter that is neither blank nor a heading.
std::optional<std::string> first_body_line(const std::vector<std::string_view>& lines) {
  bool in_front_matter = false;
  for (std::string_view raw : lines) {
    std::string_view line = trim(raw);
    if (line == "---") {
      in_front_matter = !in_front_matter;
      continue;
    }
    if (line.empty() || in_front_matter || line.starts_with("#")) continue;
    return std::string(line);
  }
  return std::nullopt;
}

// The value of key in the front matter of a file already split into lines.
std::optional<std::string> frontmatter_value_in(const std::vector<std::string_view>& lines, std::string_view key) {
  if (lines.empty() || trim(lines[0]) != "---") return std::nullopt;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = trim(lines[i]);
    if (line == "---") return std::nullopt;
    if (!line.starts_with(key) || line.substr(key.size()).substr(0, 1) != ":") continue;
    std::string_view value = strip_all(strip_all(trim(line.substr(key.size() + 1)), '"'), '\'');
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

// A skill folder of a root, with its SKILL.md read (or why it could not be).
struct FoundSkill {
  std::string name;  // the folder's name in the root
  Result<std::string> content;
};

// SKILL.md as UTF-8 text, read by the bounded reader (links followed). None, logged, when it is no
// regular file (a link through the kernel's process links to one of the application's own open
// files counts as none) or is over the bound: such a file passes over its skill and hides no other
// one.
std::optional<Result<std::string>> read_skill_file(const fs::path& skill_md) {
  auto content = common::read_regular_file_bounded(skill_md, kMaxSkillFileBytes, common::Links::follow);
  if (!content && (content.error() == common::kNotRegularRefusal || common::is_size_refusal(content.error()))) {
    logging::backend_log("[PROVIDER_SKILLS] event=skill_file_skipped path=" + path_text(skill_md) +
                         " err=" + content.error());
    return std::nullopt;
  }
  if (content && !common::utf8::is_valid(*content)) return Result<std::string>(fail("stream did not contain valid UTF-8"));
  return content;
}

// The sub-folders of root holding a SKILL.md whose metadata can be read (links followed), in byte
// order of their names, each with its SKILL.md already read. A root that does not exist gives none.
Result<std::vector<FoundSkill>> find_skills(const fs::path& root) {
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return std::vector<FoundSkill>{};
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(root.c_str()), ::closedir);
  if (!dir) return fail("Failed to read skill folder " + path_text(root) + ": " + common::last_os_error_text());
  const int root_fd = ::dirfd(dir.get());
  std::vector<FoundSkill> found;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return fail("Failed to read skill folder entry: " + common::last_os_error_text());
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // The entry's type from the listing spares a stat, except for links and unknown types.
    if (entry->d_type != DT_DIR) {
      if (entry->d_type != DT_LNK && entry->d_type != DT_UNKNOWN) continue;
      if (::fstatat(root_fd, entry->d_name, &st, 0) != 0 || !S_ISDIR(st.st_mode)) continue;
    }
    // Not there (or a dangling link): no skill.
    const fs::path skill_md = root / name / "SKILL.md";
    if (::stat(skill_md.c_str(), &st) != 0) continue;
    if (auto content = read_skill_file(skill_md)) found.push_back(FoundSkill{std::string(name), std::move(*content)});
  }
  std::sort(found.begin(), found.end(), [](const FoundSkill& a, const FoundSkill& b) { return a.name < b.name; });
  return found;
}

Result<ProviderSkill> read_skill(Provider provider, SkillSource source, const fs::path& folder,
                                 const Result<std::string>& content) {
  const std::string folder_text = path_text(folder);
  const fs::path folder_name = folder.filename();
  if (folder_name.empty()) return fail("Invalid skill path " + folder_text);
  if (!content) return fail("Failed to read " + folder_text + ": " + content.error());
  const std::vector<std::string_view> lines = common::split_lines(*content);

  std::optional<std::string> name = frontmatter_value_in(lines, "name");
  if (!name) name = heading_title(lines);
  if (!name) {
    name = path_text(folder_name);
    std::replace(name->begin(), name->end(), '-', ' ');
  }
  std::optional<std::string> description = frontmatter_value_in(lines, "description");
  if (!description) description = first_body_line(lines);

  ProviderSkill skill;
  skill.id = std::string(common::provider_name(provider)) + ":" + folder_text;
  skill.name = std::move(*name);
  skill.description = description ? std::move(*description) : std::string(kNoDescription);
  skill.provider = common::provider_name(provider);
  skill.source = source_text(source);
  skill.path = folder_text;
  return skill;
}

}  // namespace

std::string_view source_text(SkillSource source) { return source == SkillSource::repo ? "repo" : "global"; }

SkillHomes SkillHomes::from_environment() {
  SkillHomes homes;
  if (auto home = platform::home_dir()) homes.home = std::move(*home);
  homes.codex_home = env_home("CODEX_HOME");
  homes.claude_home = env_home("CLAUDE_HOME");
  return homes;
}

std::vector<Provider> requested_providers(const std::vector<std::string>& entries) {
  std::vector<Provider> out;
  for (const auto& entry : entries) {
    const std::string name = common::unicode_case::to_lower(trim(entry));
    auto provider = common::parse_provider(name);
    if (provider && std::find(out.begin(), out.end(), *provider) == out.end()) out.push_back(*provider);
  }
  return out;
}

void push_root(std::vector<SkillRoot>& roots, std::unordered_set<std::string>& seen_paths, SkillSource source,
               fs::path path) {
  if (!seen_paths.insert(path.native()).second) return;
  roots.push_back(SkillRoot{source, std::move(path)});
}

std::vector<SkillRoot> skill_roots(Provider provider, const std::optional<fs::path>& repo, const SkillHomes& homes) {
  // Sub-paths of the repository and of the home directory, per provider, in scan order.
  std::vector<const char*> under_repo, under_home;
  const std::optional<fs::path>* env = nullptr;
  switch (provider) {
    case Provider::codex:
      under_repo = {".codex/skills", ".agents/skills"};
      under_home = {".codex/skills", ".agents/skills"};
      env = &homes.codex_home;
      break;
    case Provider::claude:
      under_repo = {".claude/skills"};
      under_home = {".claude/skills"};
      env = &homes.claude_home;
      break;
    case Provider::opencode:
      under_repo = {".opencode/skills", ".opencode/skill", ".agents/skills", ".claude/skills"};
      under_home = {".config/opencode/skills", ".config/opencode/skill", ".agents/skills", ".claude/skills"};
      break;
  }
  std::vector<SkillRoot> roots;
  std::unordered_set<std::string> seen;
  if (repo)
    for (const char* sub : under_repo) push_root(roots, seen, SkillSource::repo, *repo / sub);
  if (homes.home)
    for (const char* sub : under_home) push_root(roots, seen, SkillSource::global, *homes.home / sub);
  if (env && *env) push_root(roots, seen, SkillSource::global, **env / "skills");
  return roots;
}

std::optional<std::string> frontmatter_value(std::string_view content, std::string_view key) {
  return frontmatter_value_in(common::split_lines(content), key);
}

Result<std::vector<ProviderSkill>> list_provider_skills(const std::vector<std::string>& providers,
                                                        std::optional<std::string_view> repo_path,
                                                        const SkillHomes& homes) {
  std::optional<fs::path> repo;
  if (repo_path) {
    std::string_view trimmed = trim(*repo_path);
    if (!trimmed.empty()) repo = fs::path(trimmed);
  }

  struct Kept {
    std::string sort_key;  // the lower-cased name
    ProviderSkill skill;
  };
  std::vector<Kept> kept;
  std::unordered_set<std::string> kept_names;
  for (Provider provider : requested_providers(providers)) {
    for (const SkillRoot& root : skill_roots(provider, repo, homes)) {
      for (const FoundSkill& found : TRY(find_skills(root.path))) {
        ProviderSkill skill = TRY(read_skill(provider, root.source, root.path / found.name, found.content));
        std::string key = common::unicode_case::to_lower(skill.name);
        if (!kept_names.insert(key).second) continue;
        kept.push_back(Kept{std::move(key), std::move(skill)});
      }
    }
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.sort_key < b.sort_key; });
  std::vector<ProviderSkill> out;
  out.reserve(kept.size());
  for (auto& k : kept) out.push_back(std::move(k.skill));
  return out;
}

Result<std::vector<ProviderSkill>> list_provider_skills(const std::vector<std::string>& providers,
                                                        std::optional<std::string_view> repo_path) {
  return list_provider_skills(providers, repo_path, SkillHomes::from_environment());
}

}  // namespace provider_skills
