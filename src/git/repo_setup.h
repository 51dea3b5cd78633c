// Bringing a folder under the application's care: attaching it as a workspace (is it a working
// tree, which commit is it on, what is uncommitted), initialising a repository, committing
// everything, pointing the base branch at HEAD, and checking out a commit with a detached HEAD.
//
// Every call runs git synchronously on the caller's thread, one process after another, in the path
// exactly as given (no canonicalisation). A multi-step operation stops at its first failure and
// undoes nothing. Only create_base_branch takes the repository lock. Commits pass no identity:
// git's configuration supplies it and git's hooks run.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "git/types.h"

namespace git_workspace {

// "refs/heads/quillbay/base": the branch the set-up points at the commit the user starts from.
inline constexpr std::string_view kBaseBranchRef = "refs/heads/quillbay/base";
// The single changed-files entry of a working tree that has neither a commit nor a change.
inline constexpr std::string_view kNoCommitsYet = "Repository has no commits yet.";

// Inspects a folder. Fails with "Path does not exist: {path}" when its metadata cannot be read
// (links followed) and "Path is not a directory: {path}" (path as given in both). A folder outside
// any working tree answers needs_git_init true and runs no further git. Otherwise stale worktree
// records and stale agent branches are pruned (failures ignored), changed_files is the short
// status's non-blank lines as git printed them, and base_commit is HEAD when it resolves; without a
// HEAD and without changes, changed_files is [kNoCommitsYet]. repo_path is the path as given.
Result<WorkspaceInfo> attach_workspace(const std::string& path);

// `git init`, `git add -A`, an (allowed empty) commit "Initial commit"; answers the new HEAD id.
// An existing repository is re-initialised with its history kept and gets the extra commit.
Result<std::string> init_git_repo(const std::string& repo_path);

// `git add -A` and an (allowed empty) commit with the message as one argument, untrimmed; answers
// the new HEAD id. A clean tree still gets a commit.
Result<std::string> commit_uncommitted(const std::string& repo_path, const std::string& message);

// Under the repository lock "create_base_branch": points kBaseBranchRef at HEAD (created or moved,
// whatever it pointed to) and answers that id.
Result<std::string> create_base_branch(const std::string& repo_path);

// Resolves the trimmed commit-ish to its full commit id (a name beginning with "-" is refused
// before git runs), refuses a working tree with any staged, modified or untracked file ("Repository
// has uncommitted changes. Commit, stash, or discard them before checking out this commit.", HEAD
// unchanged), then checks the id out detached and answers it.
Result<std::string> checkout_commit_detached(const std::string& repo_path, std::string_view commit);

}  // namespace git_workspace
