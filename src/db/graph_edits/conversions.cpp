// The rows of a subgraph-to-thread conversion: earlier conversions, the workspace's live nodes, the
// new thread, the moved nodes and the conversion's record.
#include "db/graph_edits/graph_edits.h"

namespace db::graph_edits {

namespace {

constexpr std::string_view kFindByKeySql = R"sql(
SELECT c.id, c.root_node_id, c.source_thread_id, c.target_thread_id, c.original_parent_id, c.moved_node_ids_json,
       t.workspace_id, t.title, t.status, t.created_at, t.updated_at, t.base_commit_sha, t.first_message_id,
       t.source, t.parent_thread_id, t.anchor_node_id
FROM subgraph_thread_conversions c JOIN thread_sessions t ON t.id = c.target_thread_id
WHERE c.workspace_id = ?1 AND c.idempotency_key = ?2
)sql";

constexpr std::string_view kFindByRootSql = R"sql(
SELECT c.id, c.root_node_id, c.source_thread_id, c.target_thread_id, c.original_parent_id, c.moved_node_ids_json,
       t.workspace_id, t.title, t.status, t.created_at, t.updated_at, t.base_commit_sha, t.first_message_id,
       t.source, t.parent_thread_id, t.anchor_node_id
FROM subgraph_thread_conversions c JOIN thread_sessions t ON t.id = c.target_thread_id
WHERE c.workspace_id = ?1 AND c.root_node_id = ?2
)sql";

constexpr std::string_view kInsertThreadSql = R"sql(
INSERT INTO thread_sessions (
  id, workspace_id, title, status, base_commit_sha, first_message_id, source, parent_thread_id, anchor_node_id,
  created_at, updated_at, deleted_at, local_updated_at)
VALUES (?1, ?2, ?3, 'active', ?4, ?5, 'converted_subgraph', ?6, ?7, ?8, ?8, NULL, ?9)
)sql";

constexpr std::string_view kMoveNodeSql = R"sql(
UPDATE local_nodes SET
  thread_id = ?1,
  parent_id = CASE WHEN id = ?2 THEN NULL ELSE parent_id END,
  payload_json = ?3, updated_at = ?4, local_updated_at = ?5
WHERE id = ?6
)sql";

constexpr std::string_view kInsertConversionSql = R"sql(
INSERT INTO subgraph_thread_conversions (
  id, workspace_id, idempotency_key, root_node_id, source_thread_id, target_thread_id, original_parent_id,
  moved_node_ids_json, created_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)
)sql";

}  // namespace

Result<std::optional<StoredConversion>> find_conversion(ReadTx& tx, std::string_view workspace_id,
                                                        ConversionLookup by, std::string_view value) {
  auto stmt =
      TRY(tx.conn().prepare(by == ConversionLookup::idempotency_key ? kFindByKeySql : kFindByRootSql));
  TRY(stmt.bind_all(workspace_id, value));
  if (!TRY(stmt.step())) return std::nullopt;
  StoredConversion found;
  found.id = TRY(stmt.required_text(0));
  found.root_node_id = TRY(stmt.required_text(1));
  found.source_thread_id = stmt.optional_text(2);
  found.target_thread_id = TRY(stmt.required_text(3));
  found.original_parent_id = TRY(stmt.required_text(4));
  found.moved_node_ids_json = TRY(stmt.required_text(5));
  ThreadSessionPayload& thread = found.thread;
  thread.id = found.target_thread_id;
  thread.workspace_id = TRY(stmt.required_text(6));
  thread.title = stmt.optional_text(7);
  thread.status = TRY(stmt.required_text(8));
  thread.created_at = stmt.optional_text(9);
  thread.updated_at = stmt.optional_text(10);
  thread.base_commit_sha = stmt.optional_text(11);
  thread.first_message_id = stmt.optional_text(12);
  thread.source = TRY(stmt.required_text(13));
  thread.parent_thread_id = stmt.optional_text(14);
  thread.anchor_node_id = stmt.optional_text(15);
  return found;
}

Result<std::vector<ConversionNode>> list_live_conversion_nodes(ReadTx& tx, std::string_view workspace_id) {
  auto stmt = TRY(tx.conn().prepare(
      "SELECT id, parent_id, role, status, thread_id, content, base_commit_sha, payload_json FROM local_nodes "
      "WHERE workspace_id = ?1 AND deleted_at IS NULL ORDER BY created_at ASC"));
  TRY(stmt.bind_all(workspace_id));
  std::vector<ConversionNode> nodes;
  while (TRY(stmt.step())) {
    ConversionNode node;
    node.id = TRY(stmt.required_text(0));
    node.parent_id = stmt.optional_text(1);
    node.role = TRY(stmt.required_text(2));
    node.status = stmt.optional_text(3);
    node.thread_id = stmt.optional_text(4);
    node.content = TRY(stmt.required_text(5));
    node.base_commit_sha = stmt.optional_text(6);
    node.payload_json = stmt.optional_text(7);
    nodes.push_back(std::move(node));
  }
  return nodes;
}

Status insert_converted_thread(Tx& tx, const ConvertedThreadRow& thread) {
  auto stmt = TRY(tx.conn().prepare(kInsertThreadSql));
  TRY(stmt.bind_all(thread.id, thread.workspace_id, thread.title, thread.base_commit_sha, thread.first_message_id,
                    thread.parent_thread_id, thread.anchor_node_id, thread.created_at, thread.local_updated_at));
  TRY(stmt.run());
  return {};
}

Status write_moved_node(Tx& tx, std::string_view node_id, std::string_view root_node_id,
                        std::string_view target_thread_id, std::string_view payload_json, std::string_view updated_at,
                        int64_t local_updated_at) {
  auto stmt = TRY(tx.conn().cached(kMoveNodeSql));
  TRY(stmt->bind_all(target_thread_id, root_node_id, payload_json, updated_at, local_updated_at, node_id));
  TRY(stmt->run());
  return {};
}

Status insert_conversion(Tx& tx, const ConversionRow& row) {
  auto stmt = TRY(tx.conn().prepare(kInsertConversionSql));
  TRY(stmt.bind_all(row.id, row.workspace_id, row.idempotency_key, row.root_node_id, row.source_thread_id,
                    row.target_thread_id, row.original_parent_id, row.moved_node_ids_json, row.created_at));
  TRY(stmt.run());
  return {};
}

}  // namespace db::graph_edits
