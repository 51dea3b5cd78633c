// A run's lifecycle thread: after the start has admitted the run and answered, it creates the
// run's worktree and branch, completes the run context, reads the repository's worktree settings
// and spawns the adapter child (spawn.h). When the worktree cannot be created ("failed_setup") or
// the child cannot be prepared or started ("failed_spawn") the run never gets a live state, so the
// set-up failure closes it: the ledger, the assistant node, and an "error" then an "exit" event.
// A stop before the spawn cancels the run's set-up (run_setup.h): its git is ended, the agent never
// starts, and the run closes "cancelled" in the same way (no "error" event), then is cleaned up as a
// finished run is.
#pragma once

#include <string>
#include <string_view>

#include "agents/run_deps.h"
#include "agents/run_setup.h"
#include "agents/start_records.h"
#include "app/app_handle.h"
#include "common/json.h"
#include "common/result.h"
#include "db/ledger/run_state.h"
#include "db/store.h"

namespace agents {

// The exit "reason" and what the node records of a run whose set-up a stop cancelled.
inline constexpr std::string_view kSetupCancelledReason = "The run was stopped before its agent started.";

// The thread body: the lifecycle, its error logged as
// "[AGENT_WORKTREE] event=start_agent_run.background_error err={}", then end_run_setup. deps: the
// store and the run registry the start admitted the run with; the run works with them to its end.
// setup: the run's set-up as the start registered it.
void run_agent_lifecycle_thread(const app::AppHandle& app, const RunDeps& deps, StartAgentRunIntent intent,
                                SharedRunSetup setup);

// The set-up is over: it leaves the run registry, and the run leaves the runs in flight unless its
// child was spawned (its exit handler does it then).
void end_run_setup(const RunDeps& deps, const StartAgentRunIntent& intent, const SharedRunSetup& setup, bool spawned);

// Returns the failure that ended the lifecycle (worktree, settings or spawn), never a secondary
// error of the failure handling; a set-up cancelled by a stop is no failure. Once the application shuts down no agent starts, and a failure
// then records nothing: the run is left as it is for the next start. A settings read that fails after the worktree exists is a spawn
// failure. Without a store or a run registry in deps nothing is done: "The store and the run
// registry must be managed before runs start."
Status run_agent_lifecycle_background(const app::AppHandle& app, const RunDeps& deps,
                                      const StartAgentRunIntent& intent, RunSetup& setup, bool& spawned);

// status is failed_setup or failed_spawn, or cancelled for a set-up a stop cancelled (error is then
// the reason: no error is recorded and no "error" event is sent). Returns the first error of the
// ledger mark and the node write (ledger first); the events are emitted in any case. Without a store in deps both writes
// fail with "the store is not open".
Status finalize_setup_failure(const app::AppHandle& app, const RunDeps& deps, const StartAgentRunIntent& intent,
                              db::RunStatus status, std::string_view error);

// Marks the run's ledger row with the failure, then finalize_setup_failure; a store failure of
// either is logged ("[AGENT_WORKTREE] event=setup_failure_finalize_error ..."). deps.store must be set.
// Once the application's stop has begun it records nothing: the failure is the stop's (it refused
// or ended the set-up's git or the agent's start), and the run is left as it is for the next start,
// which settles or parks it as after a crash ("[AGENT_WORKTREE] event=run_left_for_next_start
// node_id={} stage=setup cause={error}"). Answers whether it recorded the failure.
bool fail_run_setup(const app::AppHandle& app, const RunDeps& deps, const StartAgentRunIntent& intent,
                    db::RunStatus status, const std::string& error);

// The run context the spawn gets: the intent's ids, repository and base, the created worktree's
// branch, the user, and execution data carrying the workspace and the worktree's path, branch and
// base commit.
AgentRunContext completed_run_context(const StartAgentRunIntent& intent, std::string_view worktree_path,
                                      std::string_view branch_name);

}  // namespace agents
