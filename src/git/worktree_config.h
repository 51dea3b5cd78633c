// A repository's worktree settings: the "worktree" object of <repo>/.quillbay/config.json, with its
// defaults, validation of the path lists, gitignore-style pattern compilation, a one-line summary,
// and the two page commands "get_agent_worktree_config" and "save_agent_worktree_config".
// Nothing is cached: every caller loads the file afresh.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/json_fields.h"
#include "common/result.h"
#include "git/gitignore.h"

namespace worktree_config {

// The effective settings of one repository (JSON keys camelCase, in this order).
struct AgentWorktreeConfig {
  std::vector<std::string> dependency_link_dirs = {"node_modules", ".venv", "venv", "vendor", ".gradle", "target"};
  bool copy_env_files = true;
  std::vector<std::string> env_file_patterns = {".env*"};
  std::vector<std::string> commit_exclude_patterns;
  bool block_dependency_mutation_commands = true;

  bool operator==(const AgentWorktreeConfig&) const = default;
};
// Read as a whole record: all five keys required, types strict, unknown keys ignored.
constexpr auto describe(json_read::Tag<AgentWorktreeConfig>) {
  using json_fields::field;
  using R = AgentWorktreeConfig;
  return json_fields::record<R>(
      {.name = "AgentWorktreeConfig", .module_path = "worktree_config"},
      field<"dependency_link_dirs">(&R::dependency_link_dirs), field<"copy_env_files">(&R::copy_env_files),
      field<"env_file_patterns">(&R::env_file_patterns), field<"commit_exclude_patterns">(&R::commit_exclude_patterns),
      field<"block_dependency_mutation_commands">(&R::block_dependency_mutation_commands));
}

struct AgentWorktreeConfigStatus {
  AgentWorktreeConfig config;
  std::string config_path;  // <repo as passed>/.quillbay/config.json
  std::string source;       // "project" when anything exists at config_path, else "default"
};
constexpr auto describe(json_read::Tag<AgentWorktreeConfigStatus>) {
  using json_fields::field;
  using R = AgentWorktreeConfigStatus;
  return json_fields::record<R>({.name = "AgentWorktreeConfigStatus", .module_path = "worktree_config"},
                                field<"config">(&R::config), field<"config_path">(&R::config_path),
                                field<"source">(&R::source));
}
using json_fields::writer::to_json;

// The largest settings file read; a larger one fails to load ("Failed to read {path}: …").
inline constexpr size_t kMaxSettingsFileBytes = 1u << 20;

inline constexpr std::string_view kDependencyLinkDirsLabel = "worktree.dependencyLinkDirs";
inline constexpr std::string_view kEnvFilePatternsLabel = "worktree.envFilePatterns";
inline constexpr std::string_view kCommitExcludePatternsLabel = "worktree.commitExcludePatterns";

// The settings file's place in a repository; it is read only as a regular file reached there
// without following a symbolic link (".quillbay" a link is refused: "Failed to read {path}: …").
inline constexpr std::string_view kSettingsFileInRepo = ".quillbay/config.json";
inline constexpr std::string_view kSettingsFolderInRepo = ".quillbay";
inline constexpr std::string_view kSettingsFileName = "config.json";

// <repo_path>/.quillbay/config.json, the repository path used exactly as given.
std::filesystem::path config_file_path(const std::filesystem::path& repo_path);

Result<AgentWorktreeConfig> load_agent_worktree_config(const std::filesystem::path& repo_path);
Result<AgentWorktreeConfigStatus> get_agent_worktree_config(const std::filesystem::path& repo_path);
// Validates, then replaces the file's "worktree" object (other top-level keys kept) and answers the
// status read back from disk. The file is replaced atomically, and no temporary file is left
// behind whatever fails. Only into an absolute path inside a git work tree ("Repository path must
// be absolute: {}", or the repository-path check's texts), and never through a ".quillbay" that is
// a symbolic link ("Refusing to write through {}: it is a symbolic link"). The repository folder is
// held once: everything is read and written beneath that one folder, and git's check must have
// looked at that very folder ("Repository path {} changed while it was checked; nothing was
// written"), so a link on the path that changes during the save never sends the write elsewhere.
Result<AgentWorktreeConfigStatus> save_agent_worktree_config(const std::filesystem::path& repo_path,
                                                             AgentWorktreeConfig config);

Result<AgentWorktreeConfig> validate_agent_worktree_config(AgentWorktreeConfig config);
// Trims, turns backslashes into slashes, refuses absolute, negated, escaping and ".git" entries
// (and globs unless patterns_allowed), and drops trailing slashes.
Result<std::vector<std::string>> validate_relative_paths(std::vector<std::string> entries, std::string_view label,
                                                         bool patterns_allowed);

// Compiles pattern lines into a matcher of paths relative to the directory the caller tests under.
Result<git_workspace::GitignoreMatcher> compile_gitignore_patterns(const std::vector<std::string>& lines,
                                                                  std::string_view label);

// "dependency_link_dirs=a,b copy_env_files=true env_file_patterns=.env* commit_exclude_patterns=
//  block_dependency_mutation_commands=true"
std::string config_summary(const AgentWorktreeConfig& config);

}  // namespace worktree_config
