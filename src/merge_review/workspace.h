// A merge-review run's throw-away worktree: a detached checkout of the target commit inside the
// repository's git folder, at <git dir>/quillbay/merge-reviews/<run id>, so the runner and its
// agent see the target's tree without touching the user's checkout, branches or index.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"

namespace merge_review {

struct ReviewWorkspace {
  std::string repo_path;      // as the caller gave it; every git command of the run runs there
  std::string worktree_path;  // the worktree's path as text (invalid UTF-8 replaced)
};

// <git dir>/quillbay/merge-reviews, the git dir being what "rev-parse --git-dir" prints (joined to
// the repository when relative). Fails with git's text.
Result<std::filesystem::path> reviews_folder(const std::filesystem::path& repo_path);

// Makes a new run id (a UUID) and its worktree: creates the reviews folder ("Failed to create
// {quoted path}: {os error}"), clears anything already at the worktree path, then runs
// "worktree add --detach {path} {target commit}". The target commit must already be resolved
// (a full id). Errors are git's texts; nothing is cleaned up after a failed add.
Result<std::pair<std::string, ReviewWorkspace>> create_review_workspace(const std::string& repo_path,
                                                                        const std::string& target_commit);

// Removes the run's agent sandbox (logging "[merge-review][{id}][lifecycle] sandbox_removed
// path={dir}" when there was one), then git's registration of the worktree ("worktree remove
// --force"), then the folder. Never fails and may run any number of times. The sandbox is only
// touched when the run id is one plain path component.
void cleanup_review_workspace(std::string_view run_id, const ReviewWorkspace& workspace);

}  // namespace merge_review
