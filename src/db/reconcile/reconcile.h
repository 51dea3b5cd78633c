// What a start (and the run watchdog) settles of what earlier processes left unfinished: the run
// ledger after a restart, nodes that never reached run admission, runs whose journal already
// ended, launch requests whose run exists, node timelines the journal can rebuild, and the runtime
// activity stamp of a node.
//
// Every function works inside the caller's store transaction, so each settles all or nothing;
// SQLite failures carry SQLite's text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "db/ledger/records.h"
#include "db/tx.h"

namespace db::reconcile {

// ---- Start-up reconciliation of runs ---------------------------------------------------------

// Settles the run ledger after a restart, six statements in order:
//  1. server-final runs take their terminal status (phase "cleaned"/"terminal");
//  2. failed nodes of runs that completed in a workspace without cloud backup return to
//     "completed" with their content restored from the node or its journal;
//  3. completed runs of such workspaces become server-final with both reasons cleared;
//  4. runs with an output commit but no durable finalisation (and no queued terminal node event)
//     become "failed_finalization";
//  5. runs that never reached a terminal state become "needs_user_action";
//  6. every run in those two statuses gets a failed assistant node carrying the reasons.
// Runs resumed earlier in this start (phase "resuming_provider_thread") are left to their resume
// by 5 and 6. An existing node keeps its content and payload; only its status, last terminal
// status and recovery meta keys change. Returns the rows changed by statements 1 to 5.
Result<uint64_t> reconcile_agent_runs_on_startup(Tx& tx);
// The same, leaving out (in 5 and 6) the runs of nodes that have a live child in this process:
// a resumed run is "running" again by the time reconciliation runs.
Result<uint64_t> reconcile_agent_runs_on_startup_sparing(Tx& tx, const std::vector<std::string>& live_node_ids);

// Interrupted runs that can be resumed through their provider thread, oldest update first.
Result<std::vector<AgentRunLedgerRow>> list_startup_resume_candidates(ReadTx& tx);

// Every run whose clean-up has not completed and that has a worktree path, whatever its status
// and agent type, oldest update first: the runs whose processes a crashed instance may have left.
Result<std::vector<AgentRunLedgerRow>> list_unfinished_runs_with_worktrees(ReadTx& tx);

// Runs finalised with a stored acknowledgement (a terminal status, not parked) whose clean-up has
// not completed: an instance ended between the final status and the end of its clean-up. Oldest
// update first.
Result<std::vector<AgentRunLedgerRow>> list_interrupted_cleanup_candidates(ReadTx& tx);

// Whether the run's journal holds an event of the type.
Result<bool> run_journal_has_event_type(ReadTx& tx, std::string_view run_id, std::string_view event_type);

// Marks the node's run "running" / "resuming_provider_thread" with no pid and no reasons.
Status mark_agent_run_startup_resuming(Tx& tx, std::string_view assistant_node_id);

// ---- Prelaunch and journal recovery ----------------------------------------------------------

// Fails (status "failed_setup") every live assistant node in a live status, untouched for at
// least threshold_seconds, without a current run id (or marked quick reply) and without a
// ledger row; records the trigger and the failure text in its execution data. Returns the count.
Result<uint64_t> reconcile_stale_prelaunch_local_nodes(Tx& tx, int64_t threshold_seconds, std::string_view trigger);

// Unfinalised runs whose journal already holds a terminal "stop"/"provider_stop" event, oldest
// update first.
Result<std::vector<AgentRunLedgerRow>> list_terminal_journal_recovery_candidates(ReadTx& tx);

// Settles the request as "accepted" (reason and lease cleared) when a run exists for its
// assistant node; otherwise changes nothing. Never an error for a missing row.
Status reconcile_agent_launch_request_accepted(Tx& tx, std::string_view request_id);

// ---- Node timeline repair and runtime activity -----------------------------------------------

// Repairs up to `limit` live, visible nodes, least recently updated first, whose stored execution
// data lacks a structured timeline (or registered artifacts) that the journal can supply: the
// timeline is rebuilt, artifacts re-added, and payload and execution data written back. A node
// whose payload already has everything its execution data column lacks gets the column written
// from the payload, so it leaves the selection. Payloads and journal events that cannot be parsed
// (nested too deep among them) are skipped. Returns the number of nodes written.
Result<uint64_t> repair_legacy_local_node_timelines(Tx& tx, uint32_t limit);

// Stamps the node's latest run event time and type (and terminal status when given) into its
// payload and execution data, inside the database, and moves local_updated_at to now.
Status update_local_node_runtime_activity(Tx& tx, std::string_view node_id, std::string_view last_event_at,
                                          std::string_view latest_event_type,
                                          const std::optional<std::string>& last_terminal_status);

}  // namespace db::reconcile
