#include "codex_adapter/provider_skills.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "common/file_io.h"
#include "common/os_error.h"
#include "common/text_lines.h"
#include "common/unicode_case.h"
#include "common/utf8.h"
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

// text without any number of c at either end.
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

// The sub-folders of root holding a SKILL.md (links followed), in byte order of their names.
// A root that does not exist gives none.
Result<std::vector<fs::path>> skill_folders(const fs::path& root) {
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return std::vector<fs::path>{};
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(root.c_str()), ::closedir);
  if (!dir) return fail("Failed to read skill folder " + path_text(root) + ": " + common::last_os_error_text());
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return fail("Failed to read skill folder entry: " + common::last_os_error_text());
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const fs::path folder = root / name;
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (::stat((folder / "SKILL.md").c_str(), &st) != 0) continue;
    names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  std::vector<fs::path> folders;
  folders.reserve(names.size());
  for (const auto& name : names) folders.push_back(root / name);
  return folders;
}

Result<ProviderSkill> read_skill(Provider provider, SkillSource source, const fs::path& folder) {
  const std::string folder_text = path_text(folder);
  const fs::path folder_name = folder.filename();
  if (folder_name.empty()) return fail("Invalid skill path " + folder_text);
  auto content = common::read_file_text(folder / "SKILL.md");
  if (!content) return fail("Failed to read " + folder_text + ": " + content.error());
  const std::vector<std::string_view> lines = common::split_lines(*content);

  std::optional<std::string> name = frontmatter_value(*content, "name");
  if (!name) name = heading_title(lines);
  if (!name) {
    name = path_text(folder_name);
    std::replace(name->begin(), name->end(), '-', ' ');
  }
  std::optional<std::string> description = frontmatter_value(*content, "description");
  if (!description) description = first_body_line(lines);

  ProviderSkill skill;
  skill.id = std::string(provider_text(provider)) + ":" + folder_text;
  skill.name = std::move(*name);
  skill.description = description ? std::move(*description) : std::string(kNoDescription);
  skill.provider = provider_text(provider);
  skill.source = source_text(source);
  skill.path = folder_text;
  return skill;
}

}  // namespace

common::OrderedJson to_json(const ProviderSkill& skill) {
  common::OrderedJson out = common::OrderedJson::object();
  out["id"] = skill.id;
  out["name"] = skill.name;
  out["description"] = skill.description;
  out["provider"] = skill.provider;
  out["source"] = skill.source;
  out["path"] = skill.path;
  return out;
}

std::string_view provider_text(Provider provider) {
  switch (provider) {
    case Provider::codex:
      return "codex";
    case Provider::claude:
      return "claude";
    case Provider::opencode:
      return "opencode";
  }
  return "";
}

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
    for (Provider provider : {Provider::codex, Provider::claude, Provider::opencode})
      if (name == provider_text(provider) && std::find(out.begin(), out.end(), provider) == out.end())
        out.push_back(provider);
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
  const std::vector<std::string_view> lines = common::split_lines(content);
  if (lines.empty() || trim(lines[0]) != "---") return std::nullopt;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = trim(lines[i]);
    if (line == "---") return std::nullopt;
    if (!line.starts_with(key) || line.substr(key.size()).substr(0, 1) != ":") continue;
    std::string_view value = trim(line.substr(key.size() + 1));
    value = strip_all(strip_all(value, '"'), '\'');
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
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
      for (const fs::path& folder : TRY(skill_folders(root.path))) {
        ProviderSkill skill = TRY(read_skill(provider, root.source, folder));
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
