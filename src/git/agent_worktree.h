// An agent run's worktree from birth to end: creation on the agent branch "quillbay/<node id>",
// the commit of its work (only the committable changes), clean-up with the branch tip archived
// under "refs/quillbay/nodes/<node id>", and the start-up reclaim of worktrees of runs that ended
// without a clean-up.
//
// Every operation runs git synchronously on the caller's thread; the mutating ones hold the
// repository's lock (creation "worktree_create", finalisation "worktree_finalize", clean-up
// "worktree_cleanup", reconciliation "worktree_reconcile"). Node ids must be one plain path
// component. Nothing here deletes a path that is not the node's own managed agent worktree.
//
// git keeps no store: creation reports the run ledger's phase changes to a recorder, and
// reconciliation asks a lookup about the runs; the caller backs both with the run ledger.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "git/diff.h"
#include "git/types.h"
#include "git/worktree_config.h"

namespace git_workspace {

// ---- Creation ------------------------------------------------------------------------------------

struct CreateAgentWorktreeRequest {
  std::string repo_path;
  std::string node_id;
  std::string parent_commit;  // passed to git unchanged (after the option refusal)
  std::optional<std::string> run_id;  // when absent the run ledger is not touched
  std::optional<std::string> workspace_id;
  std::optional<std::string> agent_type;
};

// The run-ledger phases creation goes through (status and phase alike).
enum class WorktreeLedgerPhase { preparing_worktree, spawning };

// One phase change of a run's worktree creation.
struct WorktreeLedgerChange {
  WorktreeLedgerPhase phase;
  const CreateAgentWorktreeRequest& request;  // its run id is set
  const WorktreeInfo& worktree;
};

// Records a phase change in the run ledger. preparing_worktree writes the run's whole row (run,
// nodes, workspace, repository, worktree path, branch, parent commit, agent type); spawning sets the
// status and phase of the node's row.
using WorktreeLedgerRecorder = std::function<Status(const WorktreeLedgerChange&)>;

// Clears the node's place (its managed worktrees holding the branch, anything at the path, the
// branch), runs `git worktree add <path> -B quillbay/<node> <parent>` under the repository lock,
// then scaffolds the worktree. With a run id, record hears "preparing_worktree" before any git work
// (its failure is returned and nothing else happens) and "spawning" once the worktree is ready (its
// failure is ignored); a failed creation leaves the row at "preparing_worktree". A run id without
// a recorder fails with "The run ledger store is not available".
Result<WorktreeInfo> create_agent_worktree(const CreateAgentWorktreeRequest& request,
                                           const WorktreeLedgerRecorder& record);

// What an instance that ended inside create_agent_worktree left of the node's worktree.
struct InterruptedWorktreeCreation {
  bool worktree_made = false;   // something stands at the worktree path (left untouched)
  bool branch_removed = false;  // the agent branch the creation made was deleted
};

// Settles a creation cut short (the run still "accepted" or "preparing_worktree" after its
// instance ended): when nothing stands at worktree_path, no worktree was made, and the branch
// "quillbay/<node>" is deleted when it points at parent_commit (as `worktree add -B` made it) while
// no worktree has it checked out or is rebasing it; a branch that moved or is in use is kept.
// Anything at the path keeps everything as it is. Runs under the repository lock
// ("worktree_create_recovery"). Fails with git's failure text when the branch cannot be examined or
// deleted.
Result<InterruptedWorktreeCreation> settle_interrupted_worktree_creation(const std::filesystem::path& repo_path,
                                                                         std::string_view node_id,
                                                                         const std::filesystem::path& worktree_path,
                                                                         std::string_view parent_commit);

// ---- Committable changes and finalisation -------------------------------------------------------

struct WorktreeStagePlan {
  std::filesystem::path worktree_path;  // where the status was read
  std::vector<std::string> committable_paths;
  std::vector<std::string> paths_to_add;
  std::vector<std::string> paths_to_reset;
  // Every path of the status that the commit never takes (both names of an excluded rename).
  std::vector<std::string> excluded_paths;
  // Staging changes the index for certain, so the commit has something to take: the status holds
  // a committable untracked file whose name appears nowhere else in it, or a committable deletion
  // of a file that the index holds as HEAD has it. (A modification proves nothing: with a clean
  // filter a rewritten file can stage as the very blob HEAD has.)
  bool stages_certain_change = false;
};

struct FinalizeAgentWorktreeResult {
  std::optional<std::string> commit_sha;  // absent when nothing was committed
  // The new commit with its statistics and its changes against its first parent, when they were
  // read beside the commit (from the index it took); absent otherwise, and then the caller reads
  // the commit itself.
  std::optional<GitCommitMetadata> commit;
  std::vector<NameStatusEntry> changes;  // with `commit`: `git diff --name-status` of it
};

// Reads `git status` of the worktree and decides what the commit takes: never the dependency links
// made by scaffolding, never a path matched by commitExcludePatterns. Read-only.
Result<WorktreeStagePlan> stage_plan_with_config(const std::filesystem::path& repo_path,
                                                 const std::filesystem::path& worktree_path,
                                                 const worktree_config::AgentWorktreeConfig& config);
Result<std::vector<std::string>> committable_changed_paths(const std::filesystem::path& repo_path,
                                                           const std::filesystem::path& worktree_path);
// Takes excluded staged paths out of the index and adds the committable ones (in chunks that stay
// under the system's argument limits; many paths with few exclusions as one whole-tree add that
// leaves the excluded paths out, which stages the same and spares git matching every index entry
// against every path); returns the committable paths.
Result<std::vector<std::string>> stage_committable_paths(const std::filesystem::path& repo_path,
                                                         const std::filesystem::path& worktree_path);

// The stage plan of the node's agent worktree (one `git status`). Read-only.
Result<WorktreeStagePlan> agent_worktree_stage_plan(std::string_view repo_path, std::string_view node_id);
Result<bool> agent_worktree_has_changes(std::string_view repo_path, std::string_view node_id);
// Stages and commits with the message as one argument; git's configuration supplies the identity
// and git's hooks run.
Result<FinalizeAgentWorktreeResult> finalize_agent_worktree(std::string_view repo_path, std::string_view node_id,
                                                            std::string_view commit_message);
// As above, staging the plan that agent_worktree_stage_plan has just read instead of reading the
// status again: for the caller that has just decided on that plan to commit. The status is not
// looked at again for changes made after that read.
Result<FinalizeAgentWorktreeResult> finalize_agent_worktree(std::string_view repo_path, std::string_view node_id,
                                                            std::string_view commit_message,
                                                            const WorktreeStagePlan& plan);
// The worktree's HEAD commit when the agent committed by itself and HEAD descends from the parent.
Result<std::optional<GitCommitMetadata>> agent_worktree_head_commit_if_advanced(const std::filesystem::path& repo_path,
                                                                               std::string_view node_id,
                                                                               std::string_view parent_commit);

// ---- Clean-up, archive and reconciliation ---------------------------------------------------------

// Removes the node's own agent worktree (managed or legacy path; `git worktree remove --force`,
// falling back to deleting the directory), then archives and deletes the branch. Any other path is
// refused before anything is touched: "Refusing to clean up {path quoted}: it is not the agent
// worktree of node {node}". When nothing of the node's is there (nothing at its own worktree path,
// no branch) it is done at once, without the repository's lock: only the node's run makes them.
Status cleanup_worktree_owned(std::string_view repo_path, std::string_view node_id, std::string_view worktree_path,
                              std::string_view branch_name);
// Records the branch tip under refs/quillbay/nodes/<node> and force-deletes the branch; a missing
// branch is success.
Status archive_and_delete_node_head(const std::filesystem::path& repo_path, std::string_view branch_name,
                                    std::string_view node_id);
// What reconciliation needs to know of the run behind an agent branch.
struct AgentRunLedgerState {
  std::string status;
  std::optional<std::string> terminal_status;
  bool cleanup_completed = false;
};

// The run ledger as reconciliation sees it.
class AgentRunLookup {
 public:
  virtual ~AgentRunLookup() = default;
  // The state of the run whose assistant node is node_id; none when the ledger has no row. A
  // failure stops the reconciliation with that text.
  virtual Result<std::optional<AgentRunLedgerState>> run_for_node(std::string_view node_id) = 0;
  // The node's worktree and branch have been reclaimed: its clean-up is complete. A failure to
  // record it is the ledger's own affair.
  virtual void cleanup_completed(std::string_view node_id) = 0;
};

// Reclaims the agent branches of runs that are over; returns how many were reclaimed. Dirty
// worktrees, runs without a ledger row, runs parked for the user (status or terminal status
// "needs_user_action" before the clean-up is recorded) and branches held by worktrees that are not
// the node's own are kept.
Result<int64_t> reconcile_orphaned_agent_worktrees(const std::filesystem::path& repo_path, AgentRunLookup& runs);
// Archives every agent branch that no worktree has checked out.
Status prune_stale_node_heads(const std::filesystem::path& repo_path);

// The statuses that mark a run as over.
bool is_terminal_run_status(std::string_view status);

}  // namespace git_workspace
