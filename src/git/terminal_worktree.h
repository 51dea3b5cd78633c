// The detached worktrees that terminal sessions run their shells in, one per repository and commit
// at <base>/<key>/terminals/<full commit id> (worktree_layout.h), shared by every session at that
// commit, so that nothing typed in a terminal touches the main checkout or an agent's branch.
//
// A terminal worktree is reused while its HEAD stays at its commit, whatever it holds; rebuilt when
// its HEAD has moved and nothing is uncommitted; and never removed while it holds uncommitted work
// (untracked files included, ignored files not). The folders on disk and git's list of worktrees
// are the whole state.
//
// Preparation and clean-up hold the lock of the canonical repository root ("terminal_worktree_prepare",
// "terminal_worktree_cleanup"), so they are serialised with every other locked operation of that
// repository. All calls block until their git commands have finished. A failure stops the
// operation and undoes nothing done before it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace git_workspace {

struct TerminalWorktreeInfo {
  std::string repo_root;      // canonical root of the repository
  std::string commit_sha;     // full commit id, also the folder's name
  std::string worktree_path;  // as text, invalid UTF-8 replaced
  bool reused = false;        // true when a worktree already at the commit was taken as it was
  bool operator==(const TerminalWorktreeInfo&) const = default;
};

struct TerminalWorktreeCleanup {
  enum class Outcome {
    Removed,        // the worktree is gone: removed now, or already missing from disk
    RetainedDirty,  // uncommitted work: left in place, changed_files lists it
  };
  Outcome outcome = Outcome::Removed;
  std::vector<std::string> changed_files;
  bool operator==(const TerminalWorktreeCleanup&) const = default;
};

// Creates, reuses or rebuilds the terminal worktree of the commit (any commit-ish; a name beginning
// with "-" is refused before git runs) and scaffolds it with the canonical root's settings on every
// pass, reuse included. Logs "[TERMINAL_WORKTREE] event=ready repo={} commit={} path={} reused={}".
// Fails with "Managed terminal path exists but is not a registered Git worktree: {path}" when a
// folder git does not list occupies the place, and with "Terminal worktree {path} has moved from
// commit {id} and has uncommitted changes; it was preserved." when its HEAD moved and it has
// changes; nothing is touched in either case.
Result<TerminalWorktreeInfo> prepare_terminal_worktree(std::string_view repo_path, std::string_view commit);

// Removes the commit's terminal worktree when worktree_path names it and it is clean. worktree_path
// is compared with the managed place component by component before anything is run or touched
// (trailing and doubled slashes and "." ignored; ".." and links not resolved, so they never match):
// "Refusing to remove terminal worktree outside its managed path: {worktree_path}". A missing folder
// is pruned from git's list and Removed; a folder git does not list is refused ("Refusing to remove
// unregistered terminal directory: {path}"); a dirty one is RetainedDirty, logged with its count.
Result<TerminalWorktreeCleanup> cleanup_terminal_worktree(std::string_view repo_path, std::string_view commit,
                                                          std::string_view worktree_path);

// The worktree's uncommitted changes: the lines of `git status --porcelain --untracked-files=all`,
// in order, without line ends, blank lines dropped, otherwise as git printed them.
Result<std::vector<std::string>> terminal_worktree_changed_files(std::string_view worktree_path);

}  // namespace git_workspace
