// Reading ledger rows out of SQLite statements. Queries select the columns in the order of the list
// below; the reader fails with SQLite's type text on a NULL or wrongly typed required column.
#pragma once

#include "common/result.h"
#include "db/ledger/records.h"
#include "db/sqlite.h"

namespace db {

// The 25 agent_run_ledger columns in table order, for "SELECT {kLedgerColumns} FROM agent_run_ledger".
inline constexpr const char* kLedgerColumns =
    "run_id, user_node_id, assistant_node_id, workspace_id, repo_path, worktree_path, branch_name, "
    "parent_commit, pid, agent_type, status, phase, last_seq, started_at, updated_at, terminal_status, "
    "finalize_attempt_count, cleanup_attempt_count, server_start_persisted, server_final_persisted, "
    "output_commit_sha, failure_reason, needs_user_action_reason, cleanup_completed, login_profile_id";

// Reads the current row of a statement that selected kLedgerColumns.
Result<AgentRunLedgerRow> read_ledger_row(const sqlite::Statement& stmt);

}  // namespace db
