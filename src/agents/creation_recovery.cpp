/*
 * Walks the store's list of unfinished runs, lets git settle each one whose worktree creation was
 * cut short, then parks that run in the ledger. Git goes first because its answer decides whether
 * the row is touched at all. The list is read in full before the loop, and each run is parked by a
 * write of its own, so a pass that ends early keeps what it has done.
 */
#include "agents/creation_recovery.h"

#include "agents/logged_write.h"
#include "common/str_cat.h"
#include "db/ledger/ledger.h"
#include "db/reconcile/reconcile.h"
#include "db/store.h"
#include "git/agent_worktree.h"
#include "log/logging.h"
#include "process/stop_gate.h"

namespace agents {

using common::cat;

Result<uint64_t> settle_interrupted_worktree_creations(db::Store* store) {
  if (!store) return fail("The local store is not available.");
  const auto rows = TRY(store->read(db::reconcile::list_unfinished_runs_with_worktrees));
  uint64_t parked = 0;
  for (const auto& row : rows) {
    // Once the stop has begun no further row is settled; one its git was settling stays as it was.
    if (stop_gate::stop_begun()) break;
    const auto status = row.run_status();
    // The dereferences below rely on this filter: parent_commit is tested here, and both paths are
    // taken as set once names_absolute_worktree() holds.
    if ((status != db::RunStatus::accepted && status != db::RunStatus::preparing_worktree) || row.terminal_status ||
        !row.names_absolute_worktree() || !row.parent_commit)
      continue;
    const std::string& node = row.assistant_node_id;
    auto settled = git_workspace::settle_interrupted_worktree_creation(*row.repo_path, node, *row.worktree_path,
                                                                       *row.parent_commit);
    if (settled && settled->worktree_made) continue;
    // The stop refused or ended its git (its branch may still stand): the next start settles it.
    if (stop_gate::stop_begun()) {
      logging::backend_log(cat("[AGENT_RECOVERY] event=interrupted_worktree_creation.left_for_next_start node_id=", node,
                               settled ? "" : " err=", settled ? "" : settled.error()));
      break;
    }
    if (settled)
      logging::backend_log(cat("[AGENT_RECOVERY] event=interrupted_worktree_creation node_id=", node,
                               " branch_removed=", settled->branch_removed ? "true" : "false"));
    else
      logging::backend_log(
          cat("[AGENT_RECOVERY] event=interrupted_worktree_creation_failed node_id=", node, " err=", settled.error()));
    // Phase and reason are written in one transaction; if the phase update fails, TRY leaves
    // before the second call.
    write_or_log(*store, "park_interrupted_creation", node, [&](db::Tx& tx) -> Status {
      const std::string failure(kCreationInterruptedFailure);
      TRY(db::ledger::update_agent_run_phase(tx, node, db::RunStatus::needs_user_action,
                                             db::RunPhase::needs_user_action, failure));
      return db::ledger::mark_agent_run_needs_user_action(tx, node, kCreationInterruptedReason);
    });
    ++parked;
  }
  return parked;
}

}  // namespace agents
