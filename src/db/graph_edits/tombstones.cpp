// Tombstones of branches and workspaces, and the listings of what is tombstoned.
#include "db/graph_edits/graph_edits.h"

namespace db::graph_edits {

namespace {

constexpr std::string_view kUpsertRootTombstoneSql = R"sql(
INSERT INTO local_nodes (id, workspace_id, role, content, created_at, updated_at, deleted_at, local_updated_at)
VALUES (?2, ?1, 'unknown', '', ?3, ?3, ?3, ?4)
ON CONFLICT(id) DO UPDATE SET
  workspace_id = excluded.workspace_id,
  deleted_at = excluded.deleted_at,
  local_updated_at = excluded.local_updated_at
)sql";

// UNION (not UNION ALL) keeps each id once, so a cycle of parent links cannot make the descent
// endless. Children are found through the parent index ("+" keeps the workspace index out) and the
// UPDATE finds the branch's rows by id, so the cost follows the branch, not the workspace.
constexpr std::string_view kBranchCte = R"sql(
WITH RECURSIVE branch(id) AS (
  SELECT id FROM local_nodes WHERE workspace_id = ?1 AND id = ?2
  UNION
  SELECT child.id FROM local_nodes AS child JOIN branch ON child.parent_id = branch.id
  WHERE +child.workspace_id = ?1
)
)sql";
const std::string kTombstoneBranchSql =
    std::string(kBranchCte) +
    "UPDATE local_nodes SET deleted_at = ?3, local_updated_at = ?4 WHERE id IN (SELECT id FROM branch)";
const std::string kBranchNodeIdsSql = std::string(kBranchCte) + "SELECT id FROM branch ORDER BY id";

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

}  // namespace

Result<std::optional<std::string>> node_workspace_id(ReadTx& tx, std::string_view node_id) {
  auto stmt = TRY(tx.conn().prepare("SELECT workspace_id FROM local_nodes WHERE id = ?1"));
  TRY(stmt.bind_all(node_id));
  if (!TRY(stmt.step())) return std::nullopt;
  return stmt.optional_text(0);
}

Result<std::vector<std::string>> branch_node_ids(ReadTx& tx, std::string_view workspace_id,
                                                 std::string_view root_node_id) {
  auto stmt = TRY(tx.conn().prepare(kBranchNodeIdsSql));
  TRY(stmt.bind_all(workspace_id, root_node_id));
  std::vector<std::string> ids;
  while (TRY(stmt.step())) ids.push_back(TRY(stmt.required_text(0)));
  return ids;
}

Status tombstone_branch(Tx& tx, std::string_view workspace_id, std::string_view root_node_id,
                        std::string_view deleted_at, int64_t local_updated_at) {
  auto root = TRY(tx.conn().prepare(kUpsertRootTombstoneSql));
  TRY(root.bind_all(workspace_id, root_node_id, deleted_at, local_updated_at));
  TRY(root.run());
  auto branch = TRY(tx.conn().prepare(kTombstoneBranchSql));
  TRY(branch.bind_all(workspace_id, root_node_id, deleted_at, local_updated_at));
  TRY(branch.run());
  return {};
}

Status tombstone_workspace(Tx& tx, std::string_view workspace_id, std::string_view user_id,
                           std::string_view deleted_at, int64_t local_updated_at) {
  auto workspace = TRY(tx.conn().prepare(kUpsertWorkspaceTombstoneSql));
  TRY(workspace.bind_all(workspace_id, user_id, deleted_at, local_updated_at));
  TRY(workspace.run());
  auto nodes = TRY(tx.conn().prepare(
      "UPDATE local_nodes SET deleted_at = ?2, local_updated_at = ?3 WHERE workspace_id = ?1 AND deleted_at IS NULL"));
  TRY(nodes.bind_all(workspace_id, deleted_at, local_updated_at));
  TRY(nodes.run());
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
