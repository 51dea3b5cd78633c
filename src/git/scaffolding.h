// Makes a fresh worktree usable at once: the repository's dependency folders are linked (not
// copied) from the main working tree and hidden from git through a managed block of the shared
// info/exclude file; environment files that the settings' patterns select and git ignores are
// copied with their permission bits. Both operations may run again on the same worktree.
//
// Nothing is ever written outside the worktree: the checkout may hold a symbolic link where the
// main tree holds a folder or a file, and a link or copy whose way passes a symbolic link in the
// worktree (or lands on one) is refused, logged ("create.link_dependency.refused",
// "create.env_copy.refused") and skipped, while the rest goes on.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"
#include "git/worktree_config.h"

namespace git_workspace {

inline constexpr std::string_view kScaffoldingBlockStart = "# quillbay-managed-scaffolding:start";
inline constexpr std::string_view kScaffoldingBlockEnd = "# quillbay-managed-scaffolding:end";

// The files read here are the user's: each is read only as a regular file (a pipe or a device put
// in its place is refused unread) and only up to its bound, generous for what it holds. A larger
// one fails the step with the bounded reader's text ("the file is larger than {} bytes").
inline constexpr size_t kMaxExcludeFileBytes = size_t{4} << 20;  // info/exclude: 4 MiB
inline constexpr size_t kMaxEnvFileBytes = size_t{4} << 20;      // one environment file: 4 MiB

// The dependency folders that exist, relative to the repository in normal form ("./node_modules"
// reads "node_modules", as git names it), without duplicates, in the order found: entries with "/"
// as given; bare names at the root and one level below it.
Result<std::vector<std::filesystem::path>> collect_dependency_dirs(const std::filesystem::path& repo_path,
                                                                   const std::vector<std::string>& dependency_link_dirs);

// Links each dependency folder missing from the worktree to the main checkout's copy and records
// the new links in the exclude block. Returns the folders linked by this call.
Result<std::vector<std::filesystem::path>> link_dependencies(const std::filesystem::path& repo_path,
                                                             const std::filesystem::path& worktree_path,
                                                             const worktree_config::AgentWorktreeConfig& config);

// Copies the environment files (pattern-selected and ignored by git) into the worktree.
Status copy_env_files(const std::filesystem::path& repo_path, const std::filesystem::path& worktree_path,
                      const worktree_config::AgentWorktreeConfig& config);

// The path's components joined with "/" (invalid UTF-8 replaced).
std::string relative_path_to_git_path(const std::filesystem::path& relative);

// The exclude file's text with the managed block holding existing_entries ∪ new_entries (sorted),
// moved to the end; every line outside the block kept in order.
std::string rewrite_exclude_text(std::string_view text, const std::vector<std::string>& new_entries);

}  // namespace git_workspace
