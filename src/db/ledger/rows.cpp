/*
 * Turns the current row of a ledger query into a record, taking each value by column position. The
 * first column that cannot be read ends the whole read with its error, so a caller never gets a
 * half-filled row.
 */
#include "db/ledger/rows.h"

#include "db/strict_columns.h"

namespace db {
namespace {

// Any non-zero integer counts as true, so a stored 2 reads the same as 1.
Result<bool> flag(const sqlite::Statement& stmt, int column) { return TRY(stmt.required_int64(column)) != 0; }


}  // namespace

Result<AgentRunLedgerRow> read_ledger_row(const sqlite::Statement& s) {
  AgentRunLedgerRow row;
  // Indexes 0 to 24 are tied to the order of kLedgerColumns. Swapping two optional text columns in
  // only one of the two places still reads without an error, but fills the wrong fields.
  row.run_id = TRY(s.required_text(0));
  row.user_node_id = TRY(strict_optional_text(s, 1));
  row.assistant_node_id = TRY(s.required_text(2));
  row.workspace_id = TRY(strict_optional_text(s, 3));
  row.repo_path = TRY(strict_optional_text(s, 4));
  row.worktree_path = TRY(strict_optional_text(s, 5));
  row.branch_name = TRY(strict_optional_text(s, 6));
  row.parent_commit = TRY(strict_optional_text(s, 7));
  row.pid = TRY(strict_optional_int64(s, 8));
  row.agent_type = TRY(strict_optional_text(s, 9));
  row.status = TRY(s.required_text(10));
  row.phase = TRY(s.required_text(11));
  row.last_seq = TRY(s.required_int64(12));
  row.started_at = TRY(s.required_int64(13));
  row.updated_at = TRY(s.required_int64(14));
  row.terminal_status = TRY(strict_optional_text(s, 15));
  row.finalize_attempt_count = TRY(s.required_int64(16));
  row.cleanup_attempt_count = TRY(s.required_int64(17));
  row.server_start_persisted = TRY(flag(s, 18));
  row.server_final_persisted = TRY(flag(s, 19));
  row.output_commit_sha = TRY(strict_optional_text(s, 20));
  row.failure_reason = TRY(strict_optional_text(s, 21));
  row.needs_user_action_reason = TRY(strict_optional_text(s, 22));
  row.cleanup_completed = TRY(flag(s, 23));
  row.login_profile_id = TRY(strict_optional_text(s, 24));
  return row;
}

}  // namespace db
