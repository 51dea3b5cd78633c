/*
 * Cleans up the worktree, branch and sandbox of an agent run once the ledger shows that this may
 * be done. The entry point logs the request and passes it to cleanup, which counts the attempt,
 * reads the ledger row and tests it against a series of guards. A guard that refuses goes through
 * block, which normally parks the run for the user. When all guards pass, the phase is set to
 * cleaning, the sandbox and then the worktree are dealt with, and completion is recorded last.
 * Errors end up in the log and are not returned to the caller.
 */
#include "agents/cleanup.h"

#include "agents/agent_state.h"
#include "db/ledger/ledger.h"
#include "db/outbox/outbox.h"
#include "db/outbox/terminal_sync.h"
#include "db/store.h"
#include "git/agent_worktree.h"
#include "git/worktree_layout.h"
#include "log/logging.h"
#include "process/command_guards.h"
#include "process/stop_gate.h"

namespace agents {

namespace {

// One reason to refuse a clean-up, with separate texts for the two places it is reported.
struct Guard {
  std::string reason;  // stored in the ledger for the user
  std::string error;   // logged
};

const Guard kRepoGuard{"Cleanup repo path did not match the native run ledger.",
                       "Cleanup repo path did not match native run ledger."};
const Guard kTerminalGuard{"Cleanup requested before terminal classification.",
                           "Cleanup requested before terminal classification."};
const Guard kDurabilityGuard{"Cleanup blocked because completed run is not durably finalized on the server.",
                             "Cleanup blocked before durable server finalization."};
const Guard kProcessGuard{"Cleanup blocked because the native agent process is still running.",
                          "Cleanup blocked while native process is still running."};
const Guard kWorktreePresenceGuard{"Cleanup blocked because the native ledger has no worktree path.",
                                   "Cleanup blocked without ledger worktree path."};
const Guard kBranchPresenceGuard{"Cleanup blocked because the native ledger has no branch name.",
                                 "Cleanup blocked without ledger branch name."};
const Guard kPathGuard{"Cleanup worktree path did not match the native run ledger.",
                       "Cleanup worktree path did not match native run ledger."};
const Guard kBranchGuard{"Cleanup branch name did not match the native run ledger.",
                         "Cleanup branch name did not match native run ledger."};

// Parks the run with the guard's reason; the error to log is the guard's, or the store's. Once the
// application's stop has begun nothing is parked (what the guard looked at may be the stop's doing):
// the error is the stop's, and the next start's clean-up looks again.
std::string block(db::Store& store, std::string_view node, const Guard& guard) {
  if (stop_gate::stop_begun()) return std::string(stop_gate::kEndedByTheStop);
  Status parked =
      store.write([&](db::Tx& tx) { return db::ledger::mark_agent_run_needs_user_action(tx, node, guard.reason); });
  return parked ? guard.error : parked.error();
}

// Whether the node's registered child is still running (a child that has ended, or a process id
// without a child, is not).
Result<bool> child_still_running(AgentState* registry, std::string_view node) {
  // Without a registry no child can be looked up, so the process guard does not block.
  if (!registry) return false;
  auto pid = TRY(registry->session_pid(node));
  if (!pid) return false;
  // The two lookups lock the registry separately. If the run is removed in between, the handle is
  // null and counts as not running.
  const ChildHandle child = TRY(registry->child(node, *pid));
  return child && !child->has_ended();
}

// The clean-up's steps; an error is what the error exit logs.
Status cleanup(AgentState* registry, db::Store& store, std::string_view node, const std::string& repo_path) {
  // Counted in its own write before any check, so refused and repeated calls count as attempts
  // too.
  TRY(store.write([&](db::Tx& tx) { return db::ledger::increment_agent_run_cleanup_attempt(tx, node); }));
  auto row = TRY(store.read([&](db::ReadTx& tx) { return db::ledger::get_agent_run_ledger_by_assistant(tx, node); }));
  if (!row) return fail("No native run ledger found for " + std::string(node));
  // A clean-up already done is never repeated, and a repeated call never parks a cleaned run.
  if (row->cleanup_completed) return {};

  // A row without a repo path is refused like one with a different path; the comparison is exact
  // text, with no path normalisation.
  if (!row->repo_path || *row->repo_path != repo_path) return fail(block(store, node, kRepoGuard));
  // The terminal status, once recorded, takes precedence over the running status column.
  const std::string effective = row->terminal_status.value_or(row->status);
  // Either condition is enough to go on: a terminal status, or a final state already persisted on
  // the server.
  if (!db::is_terminal(std::string_view(effective)) && !row->server_final_persisted)
    return fail(block(store, node, kTerminalGuard));
  if (db::run_status_from_text(effective) == db::RunStatus::completed) {
    const bool backed_up = TRY(
        store.read([&](db::ReadTx& tx) { return db::outbox::workspace_cloud_backup_enabled(tx, row->workspace_id); }));
    // Only completed runs in workspaces with cloud backup must be durable before their files go. A
    // final state on the server satisfies this, and so does a terminal sync still queued for
    // retry; with neither, the run is blocked. Runs with another status skip this test.
    if (backed_up && !row->server_final_persisted) {
      const bool queued =
          TRY(store.read([&](db::ReadTx& tx) { return db::outbox::has_retryable_terminal_node_sync(tx, node); }));
      if (!queued) return fail(block(store, node, kDurabilityGuard));
    }
  }
  // Checked before anything is removed, so a worktree is not deleted under a child that is still
  // working in it.
  if (TRY(child_still_running(registry, node))) return fail(block(store, node, kProcessGuard));
  if (!row->worktree_path) return fail(block(store, node, kWorktreePresenceGuard));
  if (!row->branch_name) return fail(block(store, node, kBranchPresenceGuard));
  // The recorded path must be absolute and must belong to this node within this repo. The presence
  // guards above have to come first, since the path and branch are dereferenced from here on.
  if (!row->names_absolute_worktree() ||
      !TRY(git_workspace::is_agent_worktree_path_for_node(repo_path, node, *row->worktree_path)))
    return fail(block(store, node, kPathGuard));
  // The branch must equal the name derived from the node id, so a ledger row naming some other
  // branch cannot send that branch to the clean-up.
  if (*row->branch_name != git_workspace::agent_branch_name(node)) return fail(block(store, node, kBranchGuard));

  // Text that maps to no known status is written back as failed, since the phase update needs a
  // status value.
  const db::RunStatus status = db::run_status_from_text(effective).value_or(db::RunStatus::failed);
  // Stored before the first removal, so a clean-up that fails partway leaves the cleaning phase in
  // the ledger.
  TRY(store.write([&](db::Tx& tx) {
    return db::ledger::update_agent_run_phase(tx, node, status, db::RunPhase::cleaning, std::nullopt);
  }));
  auto sandbox = TRY(command_guards::cleanup_agent_sandbox(node, *row->worktree_path));
  if (sandbox)
    logging::backend_log("[AGENT_WORKTREE] event=cleanup.sandbox_removed node_id=" + std::string(node) +
                         " path=" + sandbox->string());
  TRY(git_workspace::cleanup_worktree_owned(repo_path, node, *row->worktree_path, *row->branch_name));
  // Reached only when both earlier steps succeeded. An error in either returns before this, so a
  // later call repeats the checks and the removals, which must therefore cope with work already
  // partly done.
  TRY(store.write([&](db::Tx& tx) { return db::ledger::mark_agent_run_cleanup_completed(tx, node); }));
  return {};
}

}  // namespace

void cleanup_worktree_after_finalize(const RunDeps& deps, std::string_view assistant_node_id,
                                     const std::optional<std::string>& repo_path, std::string_view detail) {
  // Without a repo path there is nothing to check the ledger against, so the call ends without a
  // log line or a counted attempt.
  if (!repo_path) return;
  const std::string node(assistant_node_id);
  logging::backend_log("[AGENT_WORKTREE] event=native_cleanup.request node_id=" + node + " repo=" + *repo_path +
                       " detail=" + std::string(detail));
  db::Store* store = deps.store.get();
  // A null store becomes an ordinary error, logged below like any other failure.
  Status done = store ? cleanup(deps.registry.get(), *store, node, *repo_path) : Status(fail(std::string("the store is not open")));
  if (!done)
    logging::backend_log("[RCSTRM] " + std::string(detail) + " session_id=" + node + " err=" + done.error());
}

}  // namespace agents
