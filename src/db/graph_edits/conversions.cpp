// The rows of a subgraph-to-thread conversion: earlier conversions, the workspace's live nodes, the
// new thread, the moved nodes and the conversion's record.
#include "db/graph_edits/graph_edits.h"

namespace db::graph_edits {

namespace {

// The select list is read by column number in find_conversion, so its order must not change alone.
// The inner join yields a conversion only while its target thread has a row; the thread's
// deleted_at is not tested, so an archived thread is still found.
constexpr std::string_view kFindByKeySql = R"sql(
SELECT c.id, c.root_node_id, c.source_thread_id, c.target_thread_id, c.original_parent_id, c.moved_node_ids_json,
       t.workspace_id, t.title, t.status, t.created_at, t.updated_at, t.base_commit_sha, t.first_message_id,
       t.source, t.parent_thread_id, t.anchor_node_id
FROM subgraph_thread_conversions c JOIN thread_sessions t ON t.id = c.target_thread_id
WHERE c.workspace_id = ?1 AND c.idempotency_key = ?2
)sql";

// Keeps the same select list and the same two parameter positions as kFindByKeySql, which lets one
// piece of code bind and read either statement; only the column compared with ?2 differs.
constexpr std::string_view kFindByRootSql = R"sql(
SELECT c.id, c.root_node_id, c.source_thread_id, c.target_thread_id, c.original_parent_id, c.moved_node_ids_json,
       t.workspace_id, t.title, t.status, t.created_at, t.updated_at, t.base_commit_sha, t.first_message_id,
       t.source, t.parent_thread_id, t.anchor_node_id
FROM subgraph_thread_conversions c JOIN thread_sessions t ON t.id = c.target_thread_id
WHERE c.workspace_id = ?1 AND c.root_node_id = ?2
)sql";

// Each node has one parent, so a node below the root can only be met again through a cycle of
// parent links that runs through the root itself; refusing the root as a child ends every cycle.
// Ordering the queue by depth makes the walk breadth-first. The unary "+" keeps the planner on the
// parent index: the thread index (workspace_id, thread_id) would visit the whole thread per node.
constexpr std::string_view kWalkSubtreeSql = R"sql(
WITH RECURSIVE walk(id, depth) AS (
  SELECT id, 0 FROM local_nodes
  WHERE id = ?2 AND workspace_id = ?1 AND deleted_at IS NULL
  UNION ALL
  SELECT child.id, walk.depth + 1
  FROM walk JOIN local_nodes AS child ON child.parent_id = walk.id
  WHERE +child.workspace_id = ?1 AND +child.deleted_at IS NULL AND +child.thread_id IS ?3 AND +child.id != ?2
  ORDER BY 2
)
SELECT n.id, n.parent_id, n.role, n.status, n.thread_id, n.content, n.base_commit_sha, n.payload_json
FROM walk JOIN local_nodes AS n ON n.id = walk.id
ORDER BY walk.depth, n.created_at, n.rowid
)sql";

// Same columns in the same order as the final SELECT of kWalkSubtreeSql, since
// read_conversion_node reads the rows of both by position.
constexpr std::string_view kNodeColumns =
    "id, parent_id, role, status, thread_id, content, base_commit_sha, payload_json";

// Expects the statement to stand on a row, so callers step first. A NULL in id, role or content is
// an error, while a NULL in one of the other columns becomes an empty optional; a NULL thread_id,
// for instance, is a valid state that the walk can match.
Result<ConversionNode> read_conversion_node(const sqlite::Statement& stmt) {
  ConversionNode node;
  node.id = TRY(stmt.required_text(0));
  node.parent_id = stmt.optional_text(1);
  node.role = TRY(stmt.required_text(2));
  node.status = stmt.optional_text(3);
  node.thread_id = stmt.optional_text(4);
  node.content = TRY(stmt.required_text(5));
  node.base_commit_sha = stmt.optional_text(6);
  node.payload_json = stmt.optional_text(7);
  return node;
}

// ?8 fills both created_at and updated_at, so a new thread starts with equal times; ?9 is the
// separate integer local_updated_at.
constexpr std::string_view kInsertThreadSql = R"sql(
INSERT INTO thread_sessions (
  id, workspace_id, title, status, base_commit_sha, first_message_id, source, parent_thread_id, anchor_node_id,
  created_at, updated_at, deleted_at, local_updated_at)
VALUES (?1, ?2, ?3, 'active', ?4, ?5, 'converted_subgraph', ?6, ?7, ?8, ?8, NULL, ?9)
)sql";

// Only the root loses its parent; the other nodes' statement leaves parent_id (and its index)
// alone.
constexpr std::string_view kMoveRootSql = R"sql(
UPDATE local_nodes SET thread_id = ?1, parent_id = NULL, payload_json = ?2, updated_at = ?3, local_updated_at = ?4
WHERE id = ?5
)sql";
constexpr std::string_view kMoveNodeSql = R"sql(
UPDATE local_nodes SET thread_id = ?1, payload_json = ?2, updated_at = ?3, local_updated_at = ?4
WHERE id = ?5
)sql";

constexpr std::string_view kInsertConversionSql = R"sql(
INSERT INTO subgraph_thread_conversions (
  id, workspace_id, idempotency_key, root_node_id, source_thread_id, target_thread_id, original_parent_id,
  moved_node_ids_json, created_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)
)sql";

}  // namespace

// Looks up one conversion and builds both the record and its thread from a single joined row. No
// match is a successful empty result, distinct from an SQLite failure, which TRY passes on.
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
  // The join makes the thread's id equal to target_thread_id, so the select list does not carry it
  // a second time.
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

// Applies the same three conditions as the walk's starting row (id, workspace, not tombstoned), so
// a node found here is also one from which walk_live_thread_subtree can start in the same
// transaction.
Result<std::optional<ConversionNode>> get_live_conversion_node(ReadTx& tx, std::string_view workspace_id,
                                                               std::string_view node_id) {
  auto stmt = TRY(tx.conn().prepare("SELECT " + std::string(kNodeColumns) +
                                    " FROM local_nodes WHERE id = ?1 AND workspace_id = ?2 AND deleted_at IS NULL"));
  // The node id is ?1 and the workspace ?2 here, the reverse of the walk's order; both are text,
  // so swapping them would compile and simply find nothing.
  TRY(stmt.bind_all(node_id, workspace_id));
  if (!TRY(stmt.step())) return std::nullopt;
  return TRY(read_conversion_node(stmt));
}

// Collects the rows in the order SQL delivers them. Take root R in thread T with children A
// (older) and B, and C below A: the result is R, A, B, C. A child of A in another thread is
// dropped, and its own children are never reached, even if they are in T. The thread test applies
// to children only, so the caller should pass the root's own thread_id.
Result<std::vector<ConversionNode>> walk_live_thread_subtree(ReadTx& tx, std::string_view workspace_id,
                                                             std::string_view root_node_id,
                                                             const std::optional<std::string>& thread_id) {
  auto stmt = TRY(tx.conn().prepare(kWalkSubtreeSql));
  // An absent thread_id has to match nodes whose thread_id is NULL. The query therefore compares
  // with IS, because "=" against NULL is never true in SQL and would leave the root alone in the
  // result.
  TRY(stmt.bind_all(workspace_id, root_node_id, thread_id));
  std::vector<ConversionNode> nodes;
  while (TRY(stmt.step())) nodes.push_back(TRY(read_conversion_node(stmt)));
  return nodes;
}

// The values follow the numbers ?1 to ?9 of kInsertThreadSql; status and source are literals in
// the SQL, so a caller cannot set them through the row.
Status insert_converted_thread(Tx& tx, const ConvertedThreadRow& thread) {
  auto stmt = TRY(tx.conn().prepare(kInsertThreadSql));
  TRY(stmt.bind_all(thread.id, thread.workspace_id, thread.title, thread.base_commit_sha, thread.first_message_id,
                    thread.parent_thread_id, thread.anchor_node_id, thread.created_at, thread.local_updated_at));
  TRY(stmt.run());
  return {};
}

// Finds the row by id alone, with no check of workspace or deleted_at, so the caller must pass ids
// it has already read as live nodes of the workspace. Finish the subtree walk before the first
// move: a moved node no longer carries the source thread's id, and a later walk would leave it
// out.
Status write_moved_node(Tx& tx, std::string_view node_id, bool is_root, std::string_view target_thread_id,
                        std::string_view payload_json, std::string_view updated_at, int64_t local_updated_at) {
  // The two statements number their shared parameters alike, so one bind serves both; the root's
  // extra change, parent_id = NULL, is a literal. The statement comes from the connection's cache
  // because this runs once per moved node.
  auto stmt = TRY(tx.conn().cached(is_root ? kMoveRootSql : kMoveNodeSql));
  TRY(stmt->bind_all(target_thread_id, payload_json, updated_at, local_updated_at, node_id));
  TRY(stmt->run());
  return {};
}

// Keeps original_parent_id, which kMoveRootSql erases from the root's own row, so the caller must
// have read that parent before moving the root. The target thread's row is needed as well for
// find_conversion to return this record later, because it joins the two.
Status insert_conversion(Tx& tx, const ConversionRow& row) {
  auto stmt = TRY(tx.conn().prepare(kInsertConversionSql));
  TRY(stmt.bind_all(row.id, row.workspace_id, row.idempotency_key, row.root_node_id, row.source_thread_id,
                    row.target_thread_id, row.original_parent_id, row.moved_node_ids_json, row.created_at));
  TRY(stmt.run());
  return {};
}

}  // namespace db::graph_edits
