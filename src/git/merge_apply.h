// Applies a merge of agent branches (the sources) into a target branch in a scratch worktree of
// its own, and records the merge commit as the head of a graph node. The target branch itself is
// never moved.
//
//   worktree   <merge root>/<node id>       (merge root: ~/.quillbay/merge-tmp)
//   branch     quillbay/merge-<node id>     created or reset to the target each call
//   archive    refs/quillbay/nodes/<node id> the branch's last head, after every success
//
// The target and every source are looked up once, before anything is touched; every merge step,
// MERGE_HEAD and every parent use those commit ids, so a branch that moves meanwhile changes
// nothing. Each call then throws away the node's previous merge worktree, so nothing builds on an
// earlier call. The sources git's merge leaves out (a commit given twice, one the target or another
// source contains) are left out of the merge, as git leaves them out. The merge is left in the
// worktree as git's unfinished merge: MERGE_HEAD naming the sources, the merged files, and every
// path it could not merge unmerged in the index:
//   - one source: git's own `git merge --no-commit --no-ff <name>` in the worktree, so the index,
//     the files, their modes and the unmerged paths are git's (markers read "HEAD" and the name;
//     merged by its commit id when the name no longer means the commit looked up at the start);
//   - several: merged in turn from each source's own merge with the target (sequential_merge.h),
//     a file only one source changed laid out exactly as git's merge of that source alone lays it
//     out, a file several changed with the base's and the target's stages and every source's side
//     shown once (merge_conflicts.h). Which paths are unmerged, their stages and files, and the
//     merged tree do not depend on the order the sources are listed in or on their commit ids.
// Without resolutions a clean merge is committed as one merge commit ("clean"), one that changes
// nothing answers "noop", and one that leaves unmerged paths answers "conflicts" with all of them
// and keeps the worktree for the user or the merge reviewer. With resolutions (even none) the
// entries are applied in order on top of the merged state; paths still unmerged answer "conflicts"
// with nothing committed, so a file whose content is an unresolved conflict is never committed; a
// tree equal to the target's answers "noop", and any other tree is committed with the target and
// then the sources, in the order given, as parents ("resolved").
//
// No lock is taken: the worktree and branch are the node's own. Outside input is checked before
// anything is removed or created: the node id must be one path component, branch and commit names
// must not read as options, and resolution paths must stay inside the merge worktree. After a
// failure what was created stays in place: the worktree and its branch, which is at the target
// unless the failure came after the merge commit was made. No commit the merge makes for itself
// is ever on a branch or in a reflog.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "git/diff_types.h"
#include "git/workspace_types.h"

namespace git_workspace {

inline constexpr std::string_view kNothingToMergeMessage =
    "Nothing to merge. The selected sources are already contained in the target commit.";
inline constexpr std::string_view kResolvedTreeUnchangedMessage =
    "Nothing to merge. The resolved merge tree is identical to the target commit.";

struct MergeApplyRequest {
  std::string repo_path;
  std::vector<std::string> source_branches;  // passed to git as given, in order
  std::string target_branch;
  std::string node_id;
  std::string commit_message;  // used as given: no default, no trimming
  std::optional<std::vector<ConflictResolution>> conflict_resolutions;
};

// "quillbay/merge-{node id}"
std::string merge_branch_name(std::string_view node_id);

// Fails with "No source branches provided" before anything is touched, with the refusals above,
// with git's text for a name git cannot look up (before anything is touched) and for any git step
// that must succeed (histories without a common commit fail the merge with git's words), and
// with the file texts of write_ref_file_or_remove and of a manual entry ("Failed to create {dir}:
// {error}", "Failed to write resolution {file}: {error}").
//
// Entries: source checks the path out of its sourceCommit (else the first source) and, when that
// checkout fails, makes the path equal to that revision with write_ref_file_or_remove; target and
// base use write_ref_file_or_remove with the target and with the merge base of the target and the
// first source; manual writes the content (an empty file without one) and stages it. A
// sourceCommit that is one of the call's target or source names means the commit the call looked
// up for it.
Result<GitMergeResult> git_merge_apply(const MergeApplyRequest& request);

// Makes one path of a worktree and of its index equal to what the revision holds there: the
// revision's bytes (written exactly, binary included) staged with `git add`, or, when the revision
// lacks the path, no file and no index entry. A symbolic link at the path is replaced, never
// followed. Fails with the resolution-path refusals, git's text, "Failed to create {dir}: {error}",
// "Failed to write {file}: {error}" or "Failed to remove {file}: {error}" (quoted paths).
Status write_ref_file_or_remove(const std::filesystem::path& repo_path, const std::filesystem::path& worktree,
                                std::string_view revision, std::string_view path);

}  // namespace git_workspace
