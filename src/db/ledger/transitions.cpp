// Run status transitions: single-statement updates of one assistant node's ledger row.
#include "db/ledger/ledger.h"

namespace db::ledger {
namespace {

// Runs one UPDATE whose ?1 is the assistant node, binding args and then the current Unix seconds.
// The rows changed are not examined, so a node without a row is a successful no-op.
template <class... Args>
Status update_row(Tx& tx, std::string_view sql, const Args&... args) {
  const int64_t now = tx.now_unix_seconds();
  auto stmt = TRY(tx.conn().cached(sql));
  // The time is bound last, so its placeholder number in each statement is one more than the count
  // of args: four args make it ?5, the node alone makes it ?2. Adding an argument means
  // renumbering updated_at in that statement.
  TRY(stmt->bind_all(args..., now));
  TRY(stmt->run());
  return {};
}

}  // namespace

Status update_agent_run_phase(Tx& tx, std::string_view assistant_node_id, RunStatus status, RunPhase phase,
                              const std::optional<std::string>& failure_reason) {
  // An absent reason binds as NULL, which COALESCE skips. terminal_status stays untouched even
  // when the given status is a terminal one; only the finalizing update writes it.
  return update_row(tx,
                    "UPDATE agent_run_ledger SET status = ?2, phase = ?3, "
                    "failure_reason = COALESCE(?4, failure_reason), updated_at = ?5 WHERE assistant_node_id = ?1",
                    assistant_node_id, to_text(status), to_text(phase), failure_reason);
}

Status mark_agent_run_finalized(Tx& tx, std::string_view assistant_node_id, RunStatus status,
                                bool server_final_persisted, const std::optional<std::string>& output_commit_sha) {
  // Goes through the text form so that both entry points run the same UPDATE.
  return mark_agent_run_finalized_as_text(tx, assistant_node_id, to_text(status), server_final_persisted,
                                          output_commit_sha);
}

Status mark_agent_run_finalized_as_text(Tx& tx, std::string_view assistant_node_id, std::string_view status,
                                        bool server_final_persisted, const std::optional<std::string>& output_commit_sha) {
  // SQLite evaluates every right-hand side against the row as it was before the update. A row
  // first finalized as "failed" and later as "completed" ends with status "completed",
  // terminal_status still "failed" and both reasons NULL. Passing false for the server flag leaves
  // a stored 1 in place.
  return update_row(tx,
                    "UPDATE agent_run_ledger SET status = ?2, "
                    "phase = CASE WHEN cleanup_completed = 1 THEN 'cleaned' ELSE 'terminal' END, "
                    "terminal_status = COALESCE(terminal_status, ?2), "
                    "server_final_persisted = CASE WHEN ?3 THEN 1 ELSE server_final_persisted END, "
                    "output_commit_sha = COALESCE(?4, output_commit_sha), "
                    "failure_reason = CASE WHEN ?2 = 'completed' THEN NULL ELSE failure_reason END, "
                    "needs_user_action_reason = CASE WHEN ?2 = 'completed' THEN NULL "
                    "ELSE needs_user_action_reason END, "
                    "updated_at = ?5 WHERE assistant_node_id = ?1",
                    assistant_node_id, status, server_final_persisted, output_commit_sha);
}

Status record_agent_run_output_commit(Tx& tx, std::string_view assistant_node_id,
                                      std::string_view output_commit_sha) {
  // Overwrites any earlier commit without a condition, while finalizing with no commit keeps the
  // one recorded here.
  return update_row(tx,
                    "UPDATE agent_run_ledger SET output_commit_sha = ?2, updated_at = ?3 "
                    "WHERE assistant_node_id = ?1",
                    assistant_node_id, output_commit_sha);
}

Status mark_agent_run_cleanup_completed(Tx& tx, std::string_view assistant_node_id) {
  // The flag outlasts the phase: finalizing after this call reads cleanup_completed and writes
  // 'cleaned' again, so the two calls end in the same phase in either order.
  return update_row(tx,
                    "UPDATE agent_run_ledger SET cleanup_completed = 1, phase = 'cleaned', "
                    "needs_user_action_reason = NULL, updated_at = ?2 WHERE assistant_node_id = ?1",
                    assistant_node_id);
}

Status mark_agent_run_needs_user_action(Tx& tx, std::string_view assistant_node_id, std::string_view reason) {
  // The literals must equal the texts in the run_state tables, or the row would no longer read
  // back as this state. A stored failure reason and terminal_status survive.
  return update_row(tx,
                    "UPDATE agent_run_ledger SET status = 'needs_user_action', phase = 'needs_user_action', "
                    "needs_user_action_reason = ?2, updated_at = ?3 WHERE assistant_node_id = ?1",
                    assistant_node_id, reason);
}

Status increment_agent_run_cleanup_attempt(Tx& tx, std::string_view assistant_node_id) {
  // Adds inside the statement, so no earlier read of the count is needed and two calls on 0 give
  // 2.
  return update_row(tx,
                    "UPDATE agent_run_ledger SET cleanup_attempt_count = cleanup_attempt_count + 1, "
                    "updated_at = ?2 WHERE assistant_node_id = ?1",
                    assistant_node_id);
}

Status increment_agent_run_finalize_attempt(Tx& tx, std::string_view assistant_node_id) {
  // Counts apart from clean-up attempts; no transition here resets either count.
  return update_row(tx,
                    "UPDATE agent_run_ledger SET finalize_attempt_count = finalize_attempt_count + 1, "
                    "updated_at = ?2 WHERE assistant_node_id = ?1",
                    assistant_node_id);
}

}  // namespace db::ledger
