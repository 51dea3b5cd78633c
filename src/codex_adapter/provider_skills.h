// The agent skills the Codex, Claude and OpenCode runtimes will find on disk: folders holding a
// "SKILL.md" whose front matter names and describes the skill, in the repository and in the
// user's home and provider homes. Every call reads the disk afresh; nothing is written or kept.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/json.h"
#include "common/json_fields.h"
#include "common/provider.h"
#include "common/result.h"

namespace provider_skills {

// The largest SKILL.md read: a generous bound for a page of instructions.
inline constexpr size_t kMaxSkillFileBytes = size_t{4} << 20;  // 4 MiB

// One listed skill; sent to the page with the keys in this order, all strings.
struct ProviderSkill {
  std::string id;           // "{provider}:{path}"
  std::string name;         // front-matter name, else "# " title, else folder name with "-" as blanks
  std::string description;  // front-matter description, else first body line, else a fixed text
  std::string provider;     // "codex", "claude" or "opencode"
  std::string source;       // "global" (home or provider home) or "repo"
  std::string path;         // the skill folder (not its SKILL.md), invalid UTF-8 as U+FFFD
};
constexpr auto describe(json_read::Tag<ProviderSkill>) {
  using json_fields::field;
  using R = ProviderSkill;
  return json_fields::record<R>({.name = "ProviderSkill", .module_path = "provider_skills"}, field<"id">(&R::id),
                                field<"name">(&R::name), field<"description">(&R::description),
                                field<"provider">(&R::provider), field<"source">(&R::source), field<"path">(&R::path));
}
using json_fields::writer::to_json;

using common::Provider;

enum class SkillSource { global, repo };
std::string_view source_text(SkillSource source);

// A folder whose sub-folders are skills, with how its skills are marked.
struct SkillRoot {
  SkillSource source;
  std::filesystem::path path;
};

// Where the global roots are: the home directory and the provider homes, when known. A provider
// home is the environment variable's value unchanged; an unset, empty or non-UTF-8 one is unknown.
struct SkillHomes {
  std::optional<std::filesystem::path> home;         // H
  std::optional<std::filesystem::path> codex_home;   // $CODEX_HOME
  std::optional<std::filesystem::path> claude_home;  // $CLAUDE_HOME
  static SkillHomes from_environment();
};

// The providers named in a request: entries trimmed and lower-cased; "codex", "claude" and
// "opencode" kept once each in order of first appearance, anything else ignored.
std::vector<Provider> requested_providers(const std::vector<std::string>& entries);

// Appends a root unless the same path (compared as joined text, links not resolved) is already in
// the list, so the first occurrence keeps its source marking.
void push_root(std::vector<SkillRoot>& roots, std::unordered_set<std::string>& seen_paths, SkillSource source,
               std::filesystem::path path);

// One provider's roots in scan order: those under the repository, then under the home
// directory, then the provider home.
std::vector<SkillRoot> skill_roots(Provider provider, const std::optional<std::filesystem::path>& repo,
                                   const SkillHomes& homes);

// The value of a single-line front-matter key: the file's first line must be "---"; the value is
// the text after "key:" (exact, case-sensitive) up to the closing "---", trimmed, then stripped of
// surrounding double quotes, then of surrounding single quotes. A key whose value is empty is
// looked for again further down.
std::optional<std::string> frontmatter_value(std::string_view content, std::string_view key);

// The skills of the requested providers, duplicates by case-insensitive name dropped (the first
// found wins, across providers and roots), stable-sorted by lower-cased name. repo_path is trimmed;
// absent or blank means no repository. Missing roots and folders without SKILL.md add nothing.
// A SKILL.md that is no regular file (a pipe, socket or device such as a link to /dev/zero) or is
// larger than kMaxSkillFileBytes is not read: its skill is passed over with a log line
// ("[PROVIDER_SKILLS] event=skill_file_skipped path={SKILL.md} err={why}") and the listing goes on,
// so a file committed to a repository cannot hold the listing or hide the other skills.
// Fails, with no partial list, with:
//   "Failed to read skill folder {root}: {OS error}"   a root exists but cannot be listed
//   "Failed to read skill folder entry: {OS error}"     an entry cannot be read while listing
//   "Invalid skill path {path}"                         a skill folder path without a final name
//   "Failed to read {skill folder}: {error}"            SKILL.md unreadable or not UTF-8
Result<std::vector<ProviderSkill>> list_provider_skills(const std::vector<std::string>& providers,
                                                        std::optional<std::string_view> repo_path,
                                                        const SkillHomes& homes);
// The same with the homes of this process (HOME, CODEX_HOME, CLAUDE_HOME).
Result<std::vector<ProviderSkill>> list_provider_skills(const std::vector<std::string>& providers,
                                                        std::optional<std::string_view> repo_path);

}  // namespace provider_skills
