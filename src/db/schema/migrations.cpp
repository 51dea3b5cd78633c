#include "db/schema/migrations.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "db/schema/schema_script.h"
#include "db/settings/settings.h"
#include "db/workspaces/workspaces.h"

namespace db::schema {
namespace {

// A column that older files lack.
struct AddedColumn {
  std::string_view table;
  std::string_view column;
  std::string_view declaration;
};

// Columns added to local_workspaces and local_sync_events after their first release.
constexpr std::array<AddedColumn, 12> kFirstAddedColumns = {{
    {"local_workspaces", "user_id", "TEXT"},
    {"local_workspaces", "local_repo_path", "TEXT"},
    {"local_workspaces", "repo_fingerprint", "TEXT"},
    {"local_workspaces", "connection_status", "TEXT NOT NULL DEFAULT 'remote_unconnected'"},
    {"local_workspaces", "sync_status", "TEXT NOT NULL DEFAULT 'local_only'"},
    {"local_workspaces", "last_local_change_id", "TEXT"},
    {"local_workspaces", "server_workspace_id", "TEXT"},
    {"local_workspaces", "name_dirty", "INTEGER NOT NULL DEFAULT 0"},
    {"local_workspaces", "metadata_dirty", "INTEGER NOT NULL DEFAULT 0"},
    {"local_workspaces", "cloud_backup_enabled", "INTEGER NOT NULL DEFAULT 0"},
    {"local_workspaces", "cloud_account_id", "TEXT"},
    {"local_sync_events", "cloud_account_id", "TEXT"},
}};

// The later columns, each followed by the indexes over it (kept out of the creation script so that
// the script never names a column an older file lacks).
struct LaterChange {
  std::optional<AddedColumn> column;
  std::string_view index_sql;  // empty for a column
};
const std::array<LaterChange, 17> kLaterChanges = {{
    {std::nullopt,
     "CREATE INDEX IF NOT EXISTS idx_local_workspaces_user_status "
     "ON local_workspaces(user_id, deleted_at, connection_status, updated_at)"},
    {AddedColumn{"local_nodes", "payload_json", "TEXT"}, {}},
    {AddedColumn{"thread_sessions", "parent_thread_id", "TEXT"}, {}},
    {AddedColumn{"thread_sessions", "anchor_node_id", "TEXT"}, {}},
    {AddedColumn{"local_sync_events", "user_id", "TEXT"}, {}},
    {std::nullopt,
     "CREATE INDEX IF NOT EXISTS idx_local_sync_events_due_user "
     "ON local_sync_events(user_id, status, next_attempt_at, created_at)"},
    {AddedColumn{"agent_run_ledger", "output_commit_sha", "TEXT"}, {}},
    {AddedColumn{"agent_run_ledger", "login_profile_id", "TEXT"}, {}},
    {std::nullopt,
     "CREATE INDEX IF NOT EXISTS idx_agent_run_ledger_login_profile "
     "ON agent_run_ledger(login_profile_id, status, updated_at)"},
    {AddedColumn{"local_nodes", "base_commit_sha", "TEXT"}, {}},
    {AddedColumn{"local_nodes", "output_commit_sha", "TEXT"}, {}},
    {AddedColumn{"local_nodes", "base_selected_from_node_id", "TEXT"}, {}},
    {AddedColumn{"local_nodes", "thread_id", "TEXT"}, {}},
    {AddedColumn{"local_nodes", "controlled_by_node_id", "TEXT"}, {}},
    {std::nullopt, "CREATE INDEX IF NOT EXISTS idx_local_nodes_thread ON local_nodes(workspace_id, thread_id)"},
    {std::nullopt, "CREATE INDEX IF NOT EXISTS idx_local_nodes_controlled_by ON local_nodes(controlled_by_node_id)"},
    {std::nullopt,
     "CREATE INDEX IF NOT EXISTS idx_thread_sessions_parent "
     "ON thread_sessions(parent_thread_id, deleted_at, updated_at)"},
}};

Result<bool> has_column(sqlite::Connection& conn, std::string_view table, std::string_view column) {
  auto stmt = TRY(conn.prepare("SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2"));
  TRY(stmt.bind_all(table, column));
  return stmt.step();
}

Status add_column_if_missing(sqlite::Connection& conn, const AddedColumn& added) {
  if (TRY(has_column(conn, added.table, added.column))) return {};
  return conn.exec("ALTER TABLE " + std::string(added.table) + " ADD COLUMN " + std::string(added.column) + " " +
                   std::string(added.declaration));
}

// ---- The steps -------------------------------------------------------------------------------

Status create_tables(sqlite::Connection& conn, const LogSink&) { return conn.exec(kSchemaScript); }

Status add_first_columns(sqlite::Connection& conn, const LogSink&) {
  for (const auto& added : kFirstAddedColumns) TRY(add_column_if_missing(conn, added));
  return {};
}

Status add_later_columns_and_indexes(sqlite::Connection& conn, const LogSink&) {
  for (const auto& change : kLaterChanges) {
    if (change.column) TRY(add_column_if_missing(conn, *change.column));
    else TRY(conn.exec(change.index_sql));
  }
  return {};
}

// Output commits of rows written before output_commit_sha existed; only NULLs are filled, so the
// first source wins: the ledger's legacy commit_sha, the node's legacy git_commit_sha column, then
// the payload's "git_commit_sha" and "gitCommitSha" (one pass, COALESCE keeping that order). The
// legacy columns are read only where an old file has them. The payload read is guarded by
// json_valid so that one malformed payload cannot stop the back-fill of every row, and the instr()
// tests skip the JSON parse for payloads that cannot hold either key.
Status backfill_output_commits(sqlite::Connection& conn, const LogSink&) {
  if (TRY(has_column(conn, "agent_run_ledger", "commit_sha")))
    TRY(conn.exec("UPDATE agent_run_ledger SET output_commit_sha = commit_sha "
                  "WHERE output_commit_sha IS NULL AND commit_sha IS NOT NULL"));
  if (TRY(has_column(conn, "local_nodes", "git_commit_sha")))
    TRY(conn.exec("UPDATE local_nodes SET output_commit_sha = git_commit_sha "
                  "WHERE output_commit_sha IS NULL AND git_commit_sha IS NOT NULL"));
  return conn.exec(
      "UPDATE local_nodes SET output_commit_sha = COALESCE(json_extract(payload_json, '$.git_commit_sha'), "
      "json_extract(payload_json, '$.gitCommitSha')) "
      "WHERE output_commit_sha IS NULL "
      "AND (instr(payload_json, 'git_commit_sha') > 0 OR instr(payload_json, 'gitCommitSha') > 0) "
      "AND (CASE WHEN json_valid(payload_json) THEN COALESCE(json_extract(payload_json, '$.git_commit_sha'), "
      "json_extract(payload_json, '$.gitCommitSha')) END) IS NOT NULL");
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

// A malformed legacy payload would make json_extract fail the whole copy; such rows are skipped
// and named in the log instead.
Status copy_legacy_nodes(sqlite::Connection& conn, const LogSink& log) {
  {
    auto stmt = TRY(conn.prepare(
        "SELECT node_id FROM local_authoritative_nodes WHERE NOT json_valid(payload) "
        "AND NOT EXISTS (SELECT 1 FROM local_nodes WHERE local_nodes.id = node_id)"));
    while (TRY(stmt.step()))
      if (log) log("[DB] Skipped legacy node " + stmt.text(0) + ": its payload is not valid JSON");
  }
  return conn.exec(kLegacyNodeCopy);
}

// Indexes over only the rows the run watchdog looks at on every tick, so that its passes cost the
// same however many finished runs and nodes the file holds. The queries that use them repeat each
// index's WHERE terms exactly (SQLite uses a partial index only then): journal recovery and start-up
// resume (db/reconcile/prelaunch.cpp, runs.cpp) and the stale-prelaunch reconcile (prelaunch.cpp).
Status index_unfinished_runs(sqlite::Connection& conn, const LogSink&) {
  TRY(conn.exec(
      "CREATE INDEX IF NOT EXISTS idx_agent_run_ledger_unfinished ON agent_run_ledger(updated_at) "
      "WHERE cleanup_completed = 0 AND server_final_persisted = 0 AND terminal_status IS NULL"));
  return conn.exec(
      "CREATE INDEX IF NOT EXISTS idx_local_nodes_live_assistants ON local_nodes(local_updated_at) "
      "WHERE deleted_at IS NULL AND role = 'assistant' AND status IN ('pending', 'creating', 'initializing', "
      "'preparing_worktree', 'running', 'streaming', 'finalizing')");
}

// Workspaces that earlier versions filed under a cloud user id, without a cloud account, move to
// the local user once, with their former owner as their account and their backup on; the local user
// id is created when the file has none yet. Runs once per file, over the rows present then: a
// workspace created later under another user id stays that user's (the owner checks keep users
// apart). Each moved workspace is named in the log.
Status rehome_legacy_cloud_owned_workspaces(sqlite::Connection& conn, const LogSink& log) {
  {
    auto any = TRY(conn.prepare(
        "SELECT 1 FROM local_workspaces WHERE user_id IS NOT NULL AND cloud_account_id IS NULL LIMIT 1"));
    if (!TRY(any.step())) return {};
  }
  auto clock = common::system_clock();
  Tx tx(conn, *clock);
  const std::string local_user = TRY(settings::local_user_id(tx));
  for (const auto& moved : TRY(workspaces::rehome_foreign_workspaces_without_account(tx, local_user)))
    if (log)
      log("[DB] Re-homed legacy workspace " + moved.id + " onto the local user, backed up to cloud account " +
          moved.cloud_account_id);
  return {};
}

// What the push needs beyond the first outbox shape: a claim token per push, so that a row is
// settled only while the push that sent it still holds it, and an index over the few bootstrap rows
// still on their way, which every due-row query checks per row (the query repeats its terms).
Status add_push_claims(sqlite::Connection& conn, const LogSink&) {
  TRY(add_column_if_missing(conn, {"local_sync_events", "claim_token", "TEXT"}));
  return conn.exec(
      "CREATE INDEX IF NOT EXISTS idx_local_sync_events_open_bootstrap ON local_sync_events(workspace_id) "
      "WHERE event_type = 'workspace.bootstrap' AND status IN ('pending', 'in_flight')");
}

// The journal's (run_id, seq) lookups are served by the index of its UNIQUE (run_id, seq)
// constraint; the first files also carried a second, identical index, which every append paid to
// keep up to date and no query needs.
Status drop_duplicate_run_event_index(sqlite::Connection& conn, const LogSink&) {
  return conn.exec("DROP INDEX IF EXISTS idx_agent_run_events_run_seq");
}

// The journal keeps its (run_id, seq) index beside the UNIQUE constraint's: the table's shape,
// indexes included, is fixed for every file, and the step above took it from files that had it.
// Creating it again where it is missing brings those files back to the table every new file has.
Status restore_run_event_index(sqlite::Connection& conn, const LogSink&) {
  return conn.exec("CREATE INDEX IF NOT EXISTS idx_agent_run_events_run_seq ON agent_run_events(run_id, seq)");
}

struct Step {
  std::string_view name;
  Status (*run)(sqlite::Connection&, const LogSink&);
};

// The steps in order; step n (from 1) brings a file to user_version n. Append only.
constexpr std::array<Step, 10> kSteps = {{
    {"create tables", create_tables},
    {"add workspace and outbox columns", add_first_columns},
    {"add later columns and indexes", add_later_columns_and_indexes},
    {"back-fill output commits", backfill_output_commits},
    {"copy legacy nodes", copy_legacy_nodes},
    {"index unfinished runs", index_unfinished_runs},
    {"re-home legacy cloud-owned workspaces", rehome_legacy_cloud_owned_workspaces},
    {"add push claims", add_push_claims},
    {"drop the duplicate run event index", drop_duplicate_run_event_index},
    {"restore the run event index", restore_run_event_index},
}};

Result<int64_t> user_version(sqlite::Connection& conn) {
  auto stmt = TRY(conn.prepare("PRAGMA user_version"));
  if (!TRY(stmt.step())) return int64_t{0};
  return stmt.int64(0);
}

// Runs step `number` unless the file has it already; false when there was nothing left to do.
Result<bool> run_next_step(sqlite::Connection& conn, const LogSink& log) {
  auto tx = TRY(sqlite::Transaction::begin(conn, "BEGIN IMMEDIATE"));
  // Read inside the transaction: another opener may have run the step while this one waited.
  const int64_t done = TRY(user_version(conn));
  if (done >= schema_version()) {
    TRY(tx.commit());
    return false;
  }
  const Step& step = kSteps[static_cast<size_t>(done)];
  TRY(step.run(conn, log));
  TRY(conn.exec("PRAGMA user_version = " + std::to_string(done + 1)));
  TRY(tx.commit());
  return true;
}

}  // namespace

int64_t schema_version() { return static_cast<int64_t>(kSteps.size()); }

Status migrate(sqlite::Connection& conn, const LogSink& log) {
  // The common case, an up-to-date file, needs no write lock.
  if (TRY(user_version(conn)) >= schema_version()) return {};
  while (TRY(run_next_step(conn, log))) {
  }
  return {};
}

Status repair_at_opening(Tx& tx) {
  return tx.conn().exec("UPDATE local_sync_events SET status = 'pending' WHERE status = 'in_flight'");
}

}  // namespace db::schema
