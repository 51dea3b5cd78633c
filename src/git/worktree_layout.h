// Where agent, terminal and merge working copies live, and the two tests that guard every removal.
//
//   <base>                 $QUILLBAY_WORKTREE_ROOT (trimmed, when not blank), else ~/.quillbay/worktrees
//   <base>/<key>/nodes/<node id>          agent worktree (key: stable repository key)
//   <base>/<key>/terminals/<commit>       terminal worktree
//   <git dir>/quillbay/worktrees/<node>   legacy agent worktree (only found, never made)
//   ~/.quillbay/merge-tmp                 merge scratch root
//
// The root folders are created whenever asked for; nothing here changes git's state. Node ids must
// be one plain path component; anything else is refused before a path is formed.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "git/types.h"

namespace git_workspace {

Result<std::filesystem::path> managed_worktree_base();
Result<std::filesystem::path> worktree_root(const std::filesystem::path& repo_path);
Result<std::filesystem::path> terminal_worktree_root(const std::filesystem::path& repo_path);
// The terminal root's path without creating it (for checks that must not touch the disk).
Result<std::filesystem::path> terminal_worktree_root_path(const std::filesystem::path& repo_path);
Result<std::filesystem::path> legacy_worktree_root(const std::filesystem::path& repo_path);
Result<std::filesystem::path> merge_root();

// The node's agent worktree: the managed path when something exists there, else the legacy path
// when something exists there, else the managed path.
Result<std::filesystem::path> resolve_agent_worktree_path(const std::filesystem::path& repo_path,
                                                          std::string_view node_id);

// True when candidate is the node's agent worktree path (managed or legacy). The folders above the
// last component are compared as real paths (git records real paths, and the worktree root may lie
// under a linked home folder); the last component is compared as written and never followed.
Result<bool> is_agent_worktree_path_for_node(const std::filesystem::path& repo_path, std::string_view node_id,
                                             const std::filesystem::path& candidate);

// What is found at a worktree path the application manages, looked at without following links.
enum class WorktreePlace {
  absent,  // nothing there
  owned,   // the worktree git made for this very path
  foreign  // anything else: a link, a file, a folder that is no worktree of the repository, ...
};
struct WorktreePlaceCheck {
  WorktreePlace place = WorktreePlace::absent;
  std::string reason;  // for foreign: what was found ("a symbolic link at {path}", ...)
};

// Looks at path, which must lie below managed_root, before anything is removed, reused or committed
// there: owned when no folder from managed_root down to path (path included) is a symbolic link,
// path is a directory, its ".git" file names an entry "worktrees/<name>" of the repository's common
// git folder, and that entry's "gitdir" file names path's ".git" in turn (compared as real paths).
// Touches nothing.
Result<WorktreePlaceCheck> check_worktree_place(const std::filesystem::path& repo_path,
                                                const std::filesystem::path& managed_root,
                                                const std::filesystem::path& path);

// check_worktree_place for the node's agent worktree at path: path must be the node's managed or
// legacy worktree path (else foreign), checked below its own root.
Result<WorktreePlaceCheck> check_agent_worktree_place(const std::filesystem::path& repo_path, std::string_view node_id,
                                                      const std::filesystem::path& path);

// For a run whose repository is no longer found where it was (moved, renamed or removed), so
// that the two above cannot ask it: whether candidate is laid out as one of the node's managed
// agent worktrees, <base>/<key>/nodes/<node id> whatever the key (the folders above the last
// component compared as real paths too, as is_agent_worktree_path_for_node does). Runs no git.
Result<bool> is_managed_agent_worktree_layout_for_node(std::string_view node_id, const std::filesystem::path& candidate);
// check_worktree_place for such a run: owned when path is so laid out, no folder from the managed
// base down to it (path included) is a symbolic link, and it is a folder; what git made there
// cannot be told without the repository. Touches nothing.
Result<WorktreePlaceCheck> check_agent_worktree_place_without_repository(std::string_view node_id,
                                                                         const std::filesystem::path& path);

// Success when path holds the node's own agent worktree; otherwise logs
// "{action}.refused_foreign_path" and fails with "Refusing to {action} {path quoted}: {reason}"
// ("nothing is there" when absent). action is a verb phrase ("commit in", "reuse", "clean up").
Status require_owned_agent_worktree(const std::filesystem::path& repo_path, std::string_view node_id,
                                    const std::filesystem::path& path, std::string_view action);

// True when `git worktree list --porcelain` lists candidate (both sides canonicalised when possible).
Result<bool> is_registered_worktree_path(const std::filesystem::path& repo_path,
                                         const std::filesystem::path& candidate);

// The git folder of a worktree (the main one or a linked one) in which refs/heads/<branch> is being
// rebased: its "rebase-merge/head-name" or "rebase-apply/head-name" names the branch. HEAD is
// detached meanwhile, so git's worktree list does not show the branch, yet the user's
// `git rebase --continue` will move it. None when no worktree rebases it.
Result<std::optional<std::filesystem::path>> worktree_rebasing_branch(const std::filesystem::path& repo_path,
                                                                      std::string_view branch);

// Paths of the worktrees that have refs/heads/<branch> checked out, in git's order.
Result<std::vector<std::string>> list_worktrees_for_branch(const std::filesystem::path& repo_path,
                                                           std::string_view branch);

// Where the node's worktree and branch will be; creates the agent root, touches nothing else.
Result<WorktreeInfo> preview_agent_worktree(const std::filesystem::path& repo_path, std::string_view node_id,
                                            std::string_view parent_commit);

// "quillbay/<node id>"
std::string agent_branch_name(std::string_view node_id);

// Equal component sequences: repeated and trailing separators and inner "." ignored; ".." kept as a
// name; byte-exact.
bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace git_workspace
