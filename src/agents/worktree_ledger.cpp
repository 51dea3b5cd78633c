/*
 * Connects the git layer's worktree creation and reconciliation to the run ledger in the store.
 * Creation reports its phase changes to a callback, which records each one in a store write of its
 * own. Reconciliation later looks a run up by its assistant node id, the same id the callback
 * wrote, and marks the row once clean-up is done.
 */
#include "agents/worktree_ledger.h"

#include "db/ledger/ledger.h"
#include "log/logging.h"

namespace worktree_ledger {

using git_workspace::WorktreeLedgerChange;
using git_workspace::WorktreeLedgerPhase;

git_workspace::WorktreeLedgerRecorder recorder(std::shared_ptr<db::Store> store) {
  // The callback holds its own share of the store, so it stays usable after recorder() has
  // returned. A failed write goes back to whoever reported the phase.
  return [store = std::move(store)](const WorktreeLedgerChange& change) -> Status {
    if (change.phase == WorktreeLedgerPhase::spawning)
      return store->write([&](db::Tx& tx) {
        return db::ledger::update_agent_run_phase(tx, change.request.node_id, db::RunStatus::spawning,
                                                  db::RunPhase::spawning, std::nullopt);
      });
    db::AgentRunLedgerUpsert row;
    row.run_id = *change.request.run_id;
    row.assistant_node_id = change.request.node_id;
    row.workspace_id = change.request.workspace_id;
    row.repo_path = change.request.repo_path;
    row.worktree_path = change.worktree.worktree_path;
    row.branch_name = change.worktree.branch_name;
    row.parent_commit = change.request.parent_commit;
    row.agent_type = change.request.agent_type;
    row.status = db::RunStatus::preparing_worktree;
    row.phase = db::RunPhase::preparing_worktree;
    return store->write([&](db::Tx& tx) { return db::ledger::upsert_agent_run_ledger(tx, row); });
  };
}

Result<git_workspace::WorktreeInfo> create_agent_worktree(std::shared_ptr<db::Store> store,
                                                          const git_workspace::CreateAgentWorktreeRequest& request) {
  git_workspace::WorktreeLedgerRecorder record;
  // The callback dereferences the store unchecked, so it is built only around a store that exists.
  if (store) record = recorder(std::move(store));
  return git_workspace::create_agent_worktree(request, record);
}

Result<std::optional<git_workspace::AgentRunLedgerState>> LedgerRunLookup::run_for_node(std::string_view node_id) {
  auto row =
      TRY(store_.read([&](db::ReadTx& tx) { return db::ledger::get_agent_run_ledger_by_assistant(tx, node_id); }));
  // A node without a row is a successful, empty answer. A failed read has already returned as an
  // error through TRY, so the caller can tell an unknown run from an unreadable ledger.
  if (!row) return std::optional<git_workspace::AgentRunLedgerState>();
  return git_workspace::AgentRunLedgerState{row->status, row->terminal_status, row->cleanup_completed};
}

void LedgerRunLookup::cleanup_completed(std::string_view node_id) {
  Status marked = store_.write([&](db::Tx& tx) { return db::ledger::mark_agent_run_cleanup_completed(tx, node_id); });
  // The clean-up itself is done; an unmarked row only makes the next reconciliation look again.
  if (!marked)
    logging::backend_log("[AGENT_WORKTREE] event=cleanup_mark_failed node_id=" + std::string(node_id) +
                         " err=" + marked.error());
}

}  // namespace worktree_ledger
