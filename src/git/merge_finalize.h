// An AI merge agent's work becomes a true merge commit, and the target branch may follow it.
//
// The merge agent runs in an ordinary agent worktree started at the target commit (the target
// branch's tip when the merge began). When the run ends, finalize_agent_merge_worktree stages the
// worktree's committable content, commits its tree with the target commit as first parent and the
// source commits after it, resets the worktree onto that commit and, when asked, moves the target
// branch to it, but only from exactly the target commit and never under a user's uncommitted work.
//
// No author or committer is passed: git's configuration supplies them. The agent run's
// finalisation calls this and records the returned commit as the run's output; nothing here
// touches the store.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "git/workspace_types.h"

namespace git_workspace {

// A target branch as a short branch name: blanks trimmed, a leading "refs/heads/" removed (and
// blanks trimmed again). None for an empty name or one under "quillbay/" (agent, base and merge
// branches are never a target). Pure.
std::optional<std::string> normalize_target_branch_name(std::string_view branch);

// Moves the target branch from expected_tip to new_commit. Answers false, moving nothing, when
// update is false, the branch is absent, normalises to none or does not exist, or when a worktree
// that has it checked out shows any change or untracked file (that skip writes
// "[AGENT_WORKTREE] event=target_branch_update_skipped branch={} path={} reason=dirty_worktree"), or
// when some worktree is rebasing it ("... path={its git folder} reason=rebase_in_progress").
// Otherwise `git merge --ff-only` in the first worktree of the branch, or, with none,
// `git update-ref <ref> <new> <old>` (git refuses if the branch moved meanwhile); true when moved,
// or when the branch already points at new_commit.
// Fails with "Invalid target branch name: {name}" when git refuses the ref's format, with
// "Target branch {name} moved while AI merge was running. Expected {}, found {}." when the branch
// is not at expected_tip, and with git's text for any other failure.
Result<bool> advance_target_branch_to_commit(const std::filesystem::path& repo_path,
                                             std::optional<std::string_view> target_branch,
                                             std::string_view expected_tip, std::string_view new_commit,
                                             bool update);

struct AgentMergeFinalizeRequest {
  std::string repo_path;
  std::string node_id;        // the merge agent's node: locates its worktree
  std::string target_commit;  // any commit name of the commit the worktree started from
  std::vector<std::string> source_commits;  // commit names, in the order of the parents wanted
  std::string commit_message;               // used as one argument, as given
  std::optional<std::string> target_branch;
  bool update_target_branch = false;
};

struct AgentMergeFinalizeResult {
  GitCommitMetadata commit;  // the new merge commit, with statistics
  bool target_branch_updated = false;
  // Present when the branch was to be moved but was not: "Commit {} was created, but {} was not
  // updated. The commit remains safely available in Quillbay." (branch, else "the target branch"),
  // or, when the move failed, "Commit {} was created, but the target branch was not updated: {}".
  std::optional<std::string> warning;
};

// Parents: the resolved target, then each source whose commit is neither the target nor an earlier
// source; they are resolved before the repository lock "worktree_finalize_merge" is taken, which
// is then held from staging to the branch advance. Fails with "AI merge finalization requires at
// least one source commit." (nothing runs) or "AI merge finalization requires at least one source
// commit distinct from the target commit." (nothing staged or committed), and with the text of the
// first failing step (path lookup, commit resolution, lock, staging, write-tree, commit-tree,
// reset, metadata). A failed branch advance never
// fails it: it becomes the warning, unless the application's stop had begun: a branch not moved
// then, or statistics the stop's git left unread, fail it with the stop's text
// (process/stop_gate.h), and the finalisation is left for the next start. That attempt takes the
// merge commit the earlier one made (the worktree's HEAD with the same parents and message;
// "finalize_merge.earlier_commit_taken", "commit_sha={}") and a branch already moved to it counts
// as advanced, so it completes the earlier attempt rather than making a second commit. Lifecycle events: "finalize_merge.start" ("sources={count}"),
// "finalize_merge.target_update_failed" ("commit_sha={} err={}"), "finalize_merge.committed"
// ("commit_sha={} target_updated={true|false}").
Result<AgentMergeFinalizeResult> finalize_agent_merge_worktree(const AgentMergeFinalizeRequest& request);

}  // namespace git_workspace
