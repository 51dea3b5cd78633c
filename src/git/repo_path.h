// The repository-path check: whether a folder the user names is a git work tree here, and its
// canonical form. Used when a workspace is bound to a folder, at every start for the bound
// folders, and before an agent works in a workspace's folder.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/result.h"

namespace git_workspace {

// How long the check waits for git before killing its process group.
inline constexpr std::chrono::milliseconds kRepoPathGitDeadline{10'000};

// Checks that path (surrounding Unicode white space ignored) names an existing directory inside
// a git work tree and returns its canonical form (symbolic links, "." and ".." resolved). Runs
// `git -C <path> rev-parse --is-inside-work-tree` through the git runner with a 10 s deadline.
// A trimmed path that is not absolute is refused before anything reads it ("Local repo path must be
// an absolute path, got {path}"): a stored folder is held to the rule the page's folders are.
// Failures: "Local repo path is required.", "Cannot access local repo path {}: {}",
// "Local repo path is not a directory.", "Failed to run git for local repo path {}: {}",
// "Local repo path is not a git worktree.".
Result<std::string> canonical_local_repo_path(std::string_view path);

// The same check with the git deadline as a parameter, so that a hung git can be shown without
// waiting the full time ("Failed to run git for local repo path {}: no answer within {} ms").
Result<std::string> check_local_repo_path(std::string_view path, std::chrono::milliseconds git_deadline);

}  // namespace git_workspace
