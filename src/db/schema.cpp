#include "db/schema.h"

#include <array>
#include <string_view>

#include "log/logging.h"
#include "db/schema_script.h"
#include "db/store_opening.h"

namespace db {
namespace {

// Columns that older files lack. Each ALTER fails harmlessly ("duplicate column name") on a file
// that already has the column, so they run at every opening with failures ignored.
constexpr std::array kWorkspaceColumnMigrations = {
    "ALTER TABLE local_workspaces ADD COLUMN user_id TEXT",
    "ALTER TABLE local_workspaces ADD COLUMN local_repo_path TEXT",
    "ALTER TABLE local_workspaces ADD COLUMN repo_fingerprint TEXT",
    "ALTER TABLE local_workspaces ADD COLUMN connection_status TEXT NOT NULL DEFAULT 'remote_unconnected'",
    "ALTER TABLE local_workspaces ADD COLUMN sync_status TEXT NOT NULL DEFAULT 'local_only'",
    "ALTER TABLE local_workspaces ADD COLUMN last_local_change_id TEXT",
    "ALTER TABLE local_workspaces ADD COLUMN server_workspace_id TEXT",
    "ALTER TABLE local_workspaces ADD COLUMN name_dirty INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE local_workspaces ADD COLUMN metadata_dirty INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE local_workspaces ADD COLUMN cloud_backup_enabled INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE local_workspaces ADD COLUMN cloud_account_id TEXT",
    "ALTER TABLE local_sync_events ADD COLUMN cloud_account_id TEXT",
};

// The remaining columns, and the indexes over migrated columns (kept out of the creation script so
// that it never names a column an older file lacks).
constexpr std::array kLaterMigrations = {
    "CREATE INDEX IF NOT EXISTS idx_local_workspaces_user_status "
    "ON local_workspaces(user_id, deleted_at, connection_status, updated_at)",
    "ALTER TABLE local_nodes ADD COLUMN payload_json TEXT",
    "ALTER TABLE thread_sessions ADD COLUMN parent_thread_id TEXT",
    "ALTER TABLE thread_sessions ADD COLUMN anchor_node_id TEXT",
    "ALTER TABLE local_sync_events ADD COLUMN user_id TEXT",
    "CREATE INDEX IF NOT EXISTS idx_local_sync_events_due_user "
    "ON local_sync_events(user_id, status, next_attempt_at, created_at)",
    "ALTER TABLE agent_run_ledger ADD COLUMN output_commit_sha TEXT",
    "ALTER TABLE agent_run_ledger ADD COLUMN login_profile_id TEXT",
    "CREATE INDEX IF NOT EXISTS idx_agent_run_ledger_login_profile "
    "ON agent_run_ledger(login_profile_id, status, updated_at)",
    "ALTER TABLE local_nodes ADD COLUMN base_commit_sha TEXT",
    "ALTER TABLE local_nodes ADD COLUMN output_commit_sha TEXT",
    "ALTER TABLE local_nodes ADD COLUMN base_selected_from_node_id TEXT",
    "ALTER TABLE local_nodes ADD COLUMN thread_id TEXT",
    "ALTER TABLE local_nodes ADD COLUMN controlled_by_node_id TEXT",
    "CREATE INDEX IF NOT EXISTS idx_local_nodes_thread ON local_nodes(workspace_id, thread_id)",
    "CREATE INDEX IF NOT EXISTS idx_local_nodes_controlled_by ON local_nodes(controlled_by_node_id)",
    "CREATE INDEX IF NOT EXISTS idx_thread_sessions_parent "
    "ON thread_sessions(parent_thread_id, deleted_at, updated_at)",
};

// Output commits of rows written before output_commit_sha existed; only NULLs are filled, so the
// first source wins: the ledger's legacy commit_sha, the node's legacy git_commit_sha column, then
// the payload's "git_commit_sha" and "gitCommitSha" (one pass, COALESCE keeping that order). The
// first two name columns that only old files have and fail harmlessly elsewhere. The payload read
// is guarded by json_valid so that one malformed payload cannot stop the back-fill of every row,
// and the instr() tests skip the JSON parse for payloads that cannot hold either key.
constexpr std::array kCommitBackfills = {
    "UPDATE agent_run_ledger SET output_commit_sha = commit_sha "
    "WHERE output_commit_sha IS NULL AND commit_sha IS NOT NULL",
    "UPDATE local_nodes SET output_commit_sha = git_commit_sha "
    "WHERE output_commit_sha IS NULL AND git_commit_sha IS NOT NULL",
    "UPDATE local_nodes SET output_commit_sha = COALESCE(json_extract(payload_json, '$.git_commit_sha'), "
    "json_extract(payload_json, '$.gitCommitSha')) "
    "WHERE output_commit_sha IS NULL "
    "AND (instr(payload_json, 'git_commit_sha') > 0 OR instr(payload_json, 'gitCommitSha') > 0) "
    "AND (CASE WHEN json_valid(payload_json) THEN COALESCE(json_extract(payload_json, '$.git_commit_sha'), "
    "json_extract(payload_json, '$.gitCommitSha')) END) IS NOT NULL",
};

template <size_t N>
void run_ignoring_failures(sqlite::Connection& conn, const std::array<const char*, N>& statements) {
  for (const char* sql : statements) (void)conn.exec(sql);
}

// The legacy node table's rows, mapped onto local_nodes. Ids already present are left alone.
constexpr std::string_view kLegacyNodeCopy = R"sql(
INSERT OR IGNORE INTO local_nodes (
  id, workspace_id, parent_id, controlled_by_node_id, role, content, status, thread_id,
  execution_data_json, payload_json, prompt_tokens, completion_tokens, total_tokens,
  base_commit_sha, output_commit_sha, base_selected_from_node_id, git_branch_name,
  created_at, updated_at, deleted_at, local_updated_at, server_ack_at)
SELECT
  node_id,
  workspace_id,
  json_extract(payload, '$.parentId'),
  COALESCE(json_extract(payload, '$.controlled_by_node_id'),
           json_extract(payload, '$.controlledByNodeId'),
           json_extract(payload, '$.execution_data.meta.controlled_by_node_id'),
           json_extract(payload, '$.execution_data.meta.controlledByNodeId'),
           json_extract(payload, '$.execution_data.meta.controlled_by'),
           json_extract(payload, '$.execution_data.meta.controlledBy')),
  COALESCE(json_extract(payload, '$.role'), 'assistant'),
  COALESCE(json_extract(payload, '$.content'), ''),
  json_extract(payload, '$.status'),
  COALESCE(json_extract(payload, '$.threadId'), json_extract(payload, '$.thread_id')),
  json_extract(payload, '$.execution_data'),
  payload,
  json_extract(payload, '$.promptTokens'),
  json_extract(payload, '$.completionTokens'),
  json_extract(payload, '$.totalTokens'),
  json_extract(payload, '$.base_commit_sha'),
  json_extract(payload, '$.output_commit_sha'),
  json_extract(payload, '$.base_selected_from_node_id'),
  json_extract(payload, '$.git_branch_name'),
  COALESCE(json_extract(payload, '$.createdAt'), datetime(finalized_at, 'unixepoch')),
  COALESCE(json_extract(payload, '$.updatedAt'), datetime(finalized_at, 'unixepoch')),
  NULL,
  finalized_at,
  server_ack_at
FROM local_authoritative_nodes
WHERE json_valid(payload)
)sql";

// A malformed legacy payload would make json_extract fail the whole copy, and with it every
// opening from then on. Such rows are skipped and named in the log instead.
Status log_malformed_legacy_nodes(sqlite::Connection& conn) {
  auto stmt = TRY(conn.prepare(
      "SELECT node_id FROM local_authoritative_nodes WHERE NOT json_valid(payload) "
      "AND NOT EXISTS (SELECT 1 FROM local_nodes WHERE local_nodes.id = node_id)"));
  while (TRY(stmt.step()))
    logging::backend_log("[DB] Skipped legacy node " + stmt.text(0) + ": its payload is not valid JSON");
  return {};
}

}  // namespace

Status configure_connection(sqlite::Connection& conn) {
  return conn.exec(
      "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA busy_timeout = 5000; "
      "PRAGMA foreign_keys = ON;");
}

Status initialize_schema(sqlite::Connection& conn, const common::Clock&) {
  TRY(conn.exec(kSchemaScript));
  run_ignoring_failures(conn, kWorkspaceColumnMigrations);
  recheck_workspace_repo_paths(conn);
  run_ignoring_failures(conn, kLaterMigrations);
  run_ignoring_failures(conn, kCommitBackfills);
  (void)log_malformed_legacy_nodes(conn);
  TRY(conn.exec(kLegacyNodeCopy));
  // Pushes interrupted by the last exit are retried; attempt counts and due times stay.
  TRY(conn.exec("UPDATE local_sync_events SET status = 'pending' WHERE status = 'in_flight'"));
  return {};
}

}  // namespace db
