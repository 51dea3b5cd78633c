// The run ledger (`agent_run_ledger`): one row per agent run, keyed by run id and unique per
// assistant node. Admission, the upsert by run id, reads, and the status transitions.
//
// Every function works inside the caller's store transaction; SQLite failures carry SQLite's text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "db/ledger/records.h"
#include "db/ledger/run_state.h"
#include "db/tx.h"

namespace db::ledger {

// ---- Rows and admission ----------------------------------------------------------------------

// Admits a run (the caller's write makes it one immediate transaction): a new run gets its ledger
// row (last_seq 1), journal event 1 ("agent:lifecycle", status and phase "accepted",
// `first_event_payload` stored as given) and the prelaunch stamps "native_run_admitted" in its
// assistant node's payload and execution data (when it has a row). A repeat for the same node
// answers the stored row and writes nothing.
// Refusals: "Agent run {} already belongs to assistant node {}; refusing to reuse it for {}.",
// "Assistant node {} already belongs to run {} (status: {}); refusing to start conflicting run {}."
// and, for a new run whose assistant node is tombstoned or lies in a tombstoned workspace, "Agent
// node {} was not found." (a stop finds a run through its live node and that node's live
// workspace, so a run admitted there could not be stopped; a node without a row does not stop
// admission). Every tombstone of nodes refuses the node of an unfinished run in turn
// (db/graph_edits/graph_edits.h): of the two, the first to commit wins.
Result<AgentRunAdmission> admit_agent_run(Tx& tx, const AgentRunLedgerUpsert& record,
                                          std::string_view first_event_payload);

// Inserts the row by run id, or updates it: assistant node, status and phase always; the other
// optional fields only when given; counters, flags, reasons, last_seq and started_at never.
Status upsert_agent_run_ledger(Tx& tx, const AgentRunLedgerUpsert& record);

Result<std::optional<AgentRunLedgerRow>> get_agent_run_ledger_by_assistant(ReadTx& tx,
                                                                         std::string_view assistant_node_id);
Result<std::optional<AgentRunLedgerRow>> get_agent_run_ledger_by_run_id(ReadTx& tx, std::string_view run_id);

// True when the assistant node's run in that workspace is parked for the user: status
// "needs_user_action" or "failed_finalization".
Result<bool> run_awaits_user(ReadTx& tx, std::string_view assistant_node_id, std::string_view workspace_id);

// Distinct non-empty repository paths of all runs, in the database's order.
Result<std::vector<std::string>> list_agent_run_repo_paths(ReadTx& tx);

// ---- Status transitions ----------------------------------------------------------------------
// Each is one UPDATE of the assistant node's row that also sets updated_at; a node without a row
// is a successful no-op.

// Sets status and phase; a given failure reason replaces the stored one, none keeps it.
Status update_agent_run_phase(Tx& tx, std::string_view assistant_node_id, RunStatus status, RunPhase phase,
                              const std::optional<std::string>& failure_reason);
// Sets the status; phase "cleaned" after clean-up, else "terminal". The first terminal status
// sticks, the server flag only rises, a given commit replaces the stored one, and "completed"
// clears both reasons.
Status mark_agent_run_finalized(Tx& tx, std::string_view assistant_node_id, RunStatus status,
                                bool server_final_persisted, const std::optional<std::string>& output_commit_sha);
// The same with the status as text, as the cloud server acknowledges it (a text this version does
// not know is stored as given).
Status mark_agent_run_finalized_as_text(Tx& tx, std::string_view assistant_node_id, std::string_view status,
                                        bool server_final_persisted, const std::optional<std::string>& output_commit_sha);
Status record_agent_run_output_commit(Tx& tx, std::string_view assistant_node_id, std::string_view output_commit_sha);
// Sets cleanup_completed and phase "cleaned" and clears the needs-user-action reason; keeps status.
Status mark_agent_run_cleanup_completed(Tx& tx, std::string_view assistant_node_id);
// Sets status and phase "needs_user_action" and the reason.
Status mark_agent_run_needs_user_action(Tx& tx, std::string_view assistant_node_id, std::string_view reason);
Status increment_agent_run_cleanup_attempt(Tx& tx, std::string_view assistant_node_id);
Status increment_agent_run_finalize_attempt(Tx& tx, std::string_view assistant_node_id);

}  // namespace db::ledger
