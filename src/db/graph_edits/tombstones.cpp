// Tombstones of branches and workspaces, and the listings of what is tombstoned.
#include "db/graph_edits/graph_edits.h"

#include "db/ledger/run_state.h"

namespace db::graph_edits {

namespace {

// Places the branch root in the workspace: a placeholder row of role 'unknown' when it has none;
// an existing row only moves to the workspace. tombstone_nodes then tombstones it with its branch.
constexpr std::string_view kPlaceRootSql = R"sql(
INSERT INTO local_nodes (id, workspace_id, role, content, created_at, updated_at, deleted_at, local_updated_at)
VALUES (?2, ?1, 'unknown', '', ?3, ?3, NULL, ?4)
ON CONFLICT(id) DO UPDATE SET workspace_id = excluded.workspace_id
)sql";

// The nodes a tombstone takes, as the table "taken(id)", from parameter 3 (the workspace) and, for
// a branch, parameter 4 (its root); parameters 1 and 2 are the deletion's times.
//
// A branch: the root and every node of the workspace below it by parent_id, tombstoned ones
// included. UNION (not UNION ALL) keeps each id once, so a cycle of parent links cannot make the
// descent endless. Children are found through the parent index ("+" keeps the workspace index out),
// so the cost follows the branch, not the workspace.
constexpr std::string_view kTakenByBranch = R"sql(
WITH RECURSIVE taken(id) AS (
  SELECT ?4
  UNION
  SELECT child.id FROM local_nodes AS child JOIN taken ON child.parent_id = taken.id
  WHERE +child.workspace_id = ?3
)
)sql";
// A workspace: its live nodes (those tombstoned earlier keep their times).
constexpr std::string_view kTakenByWorkspace = R"sql(
WITH taken(id) AS (SELECT id FROM local_nodes WHERE workspace_id = ?3 AND deleted_at IS NULL)
)sql";

constexpr std::string_view kRunsOfTakenNodesSql = R"sql(
SELECT ledger.assistant_node_id, ledger.status FROM taken
JOIN agent_run_ledger AS ledger ON ledger.assistant_node_id = taken.id
ORDER BY ledger.assistant_node_id
)sql";
constexpr std::string_view kTombstoneTakenSql =
    "UPDATE local_nodes SET deleted_at = ?1, local_updated_at = ?2 WHERE id IN (SELECT id FROM taken)";

constexpr std::string_view kUpsertWorkspaceTombstoneSql = R"sql(
INSERT INTO local_workspaces (
  id, user_id, name, connection_status, sync_status, created_at, updated_at, deleted_at, local_updated_at)
VALUES (?1, ?2, '', 'remote_unconnected', 'sync_pending', ?3, ?3, ?3, ?4)
ON CONFLICT(id) DO UPDATE SET
  user_id = COALESCE(local_workspaces.user_id, excluded.user_id),
  deleted_at = excluded.deleted_at,
  sync_status = CASE WHEN local_workspaces.cloud_backup_enabled = 1 THEN 'sync_pending' ELSE 'local_only' END,
  local_updated_at = excluded.local_updated_at
)sql";

// The one statement that tombstones nodes, and the rule every tombstone keeps: a stop finds its run
// through the run's live node (and that node's live workspace), so a node whose run the ledger shows
// admitted and not yet ended (db::is_unfinished: its agent spawned or not) is never taken. The
// ledger is read in the deletion's own transaction, and admission refuses a deleted node in its own
// (db::ledger::admit_agent_run): of a deletion and a run's start, the first to commit wins.
// Takes the branch below root, or, without a root, the workspace's live nodes.
Status tombstone_nodes(Tx& tx, std::string_view workspace_id, std::optional<std::string_view> root,
                       std::string_view deleted_at, int64_t local_updated_at) {
  const std::string_view taken = root ? kTakenByBranch : kTakenByWorkspace;
  auto bind = [&](sqlite::Statement& stmt) {
    return root ? stmt.bind_all(deleted_at, local_updated_at, workspace_id, *root)
                : stmt.bind_all(deleted_at, local_updated_at, workspace_id);
  };
  auto runs = TRY(tx.conn().prepare(std::string(taken) + std::string(kRunsOfTakenNodesSql)));
  TRY(bind(runs));
  while (TRY(runs.step()))
    if (const auto status = run_status_from_text(runs.text(1)); status && is_unfinished(*status))
      return fail("Node " + runs.text(0) + " has a running agent; stop it before deleting its " +
                  (root ? "branch." : "workspace."));
  auto tombstone = TRY(tx.conn().prepare(std::string(taken) + std::string(kTombstoneTakenSql)));
  TRY(bind(tombstone));
  TRY(tombstone.run());
  return {};
}

}  // namespace

Result<std::optional<std::string>> node_workspace_id(ReadTx& tx, std::string_view node_id) {
  auto stmt = TRY(tx.conn().prepare("SELECT workspace_id FROM local_nodes WHERE id = ?1"));
  TRY(stmt.bind_all(node_id));
  if (!TRY(stmt.step())) return std::nullopt;
  return stmt.optional_text(0);
}

Status tombstone_branch(Tx& tx, std::string_view workspace_id, std::string_view root_node_id,
                        std::string_view deleted_at, int64_t local_updated_at) {
  auto root = TRY(tx.conn().prepare(kPlaceRootSql));
  TRY(root.bind_all(workspace_id, root_node_id, deleted_at, local_updated_at));
  TRY(root.run());
  return tombstone_nodes(tx, workspace_id, root_node_id, deleted_at, local_updated_at);
}

Status tombstone_workspace(Tx& tx, std::string_view workspace_id, std::string_view user_id,
                           std::string_view deleted_at, int64_t local_updated_at) {
  TRY(tombstone_nodes(tx, workspace_id, std::nullopt, deleted_at, local_updated_at));
  auto workspace = TRY(tx.conn().prepare(kUpsertWorkspaceTombstoneSql));
  TRY(workspace.bind_all(workspace_id, user_id, deleted_at, local_updated_at));
  TRY(workspace.run());
  return {};
}

Result<std::vector<LocalDeletedNodeRoot>> list_deleted_node_roots(ReadTx& tx, std::string_view workspace_id) {
  auto stmt = TRY(tx.conn().prepare(
      "SELECT id, local_updated_at FROM local_nodes WHERE workspace_id = ?1 AND deleted_at IS NOT NULL "
      "ORDER BY local_updated_at ASC"));
  TRY(stmt.bind_all(workspace_id));
  std::vector<LocalDeletedNodeRoot> rows;
  while (TRY(stmt.step()))
    rows.push_back({std::string(workspace_id), TRY(stmt.required_text(0)), TRY(stmt.required_int64(1))});
  return rows;
}

Result<std::vector<std::string>> list_deleted_workspace_ids(ReadTx& tx) {
  auto stmt = TRY(tx.conn().prepare(
      "SELECT id FROM local_workspaces WHERE deleted_at IS NOT NULL AND id IS NOT NULL ORDER BY local_updated_at ASC"));
  std::vector<std::string> ids;
  while (TRY(stmt.step())) ids.push_back(TRY(stmt.required_text(0)));
  return ids;
}

}  // namespace db::graph_edits
