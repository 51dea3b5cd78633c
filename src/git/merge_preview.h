// Read-only questions the page asks before merging agent branches into a target branch. Neither
// takes the repository lock nor writes anything; branch names reach git as given (not trimmed),
// after the refusal of names that git would read as options.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "git/workspace_types.h"

namespace git_workspace {

// Predicts, source by source against the target (sources are not compared with each other), which
// files would conflict and which would merge cleanly. A path that both sides changed is conflicted
// when `git merge-tree` of the merge base, the target and the source shows a conflict marker, else
// auto-mergeable; a path only the source changed is auto-mergeable; a path in both sets is only
// conflicted. Paths are sorted; merge_tree_sha is always absent; base_commit is the merge base of
// the target and the first source. Fails with "No source branches provided" before git runs, and
// with git's text when a merge base or a diff cannot be had (no common history, unknown names).
Result<GitMergePreview> merge_preview(const std::filesystem::path& repo_path,
                                      const std::vector<std::string>& source_branches,
                                      std::string_view target_branch);

// Whether some worktree has the target branch checked out, and whether one of those has any change
// or untracked file; a branch being rebased in some worktree counts as checked out there and
// dirty. A name that normalises to none (blank, or under "quillbay/") answers false, false without
// running git.
Result<TargetBranchCheckoutStatus> target_branch_checkout_status(const std::filesystem::path& repo_path,
                                                                 std::string_view target_branch);

}  // namespace git_workspace
