// Reading graph nodes: single live nodes, a workspace's listing with its outbox state, and the
// orchestration control edges.
#include <algorithm>

#include "db/nodes/listing_payload.h"
#include "db/nodes/nodes.h"
#include "db/payload/tool_output.h"
#include "db/row_skips.h"

namespace db {

using common::Json;

namespace {

// The node's open outbox state comes from the same query as the nodes, in two aggregates over
// the node events that are pending, in flight or dead.
//
// The hidden and insight-run flags are looked up only in payloads that mention them: a payload
// without the key text cannot hold the key, and the instr() test spares a JSON parse of every
// other payload, large tool outputs included.
//
// A stored payload is completed from the columns after reading (set_top_level_members), which
// spares SQLite a parse and re-write of every payload; one that is not a JSON object is listed as
// stored.
//
// The rows are put in order of their latest local write after reading: an ORDER BY here would
// pass every payload through SQLite's sorter, which spills large payloads to temporary files.
constexpr std::string_view kListNodesSql = R"sql(
WITH sync_events AS (
  SELECT entity_id,
         MAX(attempt_count) AS retry_attempt,
         MIN(CASE WHEN status IN ('pending', 'in_flight') THEN next_attempt_at END) AS next_retry_at
  FROM local_sync_events
  WHERE entity_type = 'node' AND status IN ('pending', 'in_flight', 'dead')
  GROUP BY entity_id
),
error_events AS (
  SELECT entity_id, updated_at, last_error
  FROM local_sync_events
  WHERE entity_type = 'node' AND status IN ('pending', 'in_flight', 'dead') AND last_error IS NOT NULL
),
latest_error_events AS (
  SELECT e.entity_id, MAX(e.last_error) AS last_upload_error
  FROM error_events e
  JOIN (SELECT entity_id, MAX(updated_at) AS latest FROM error_events GROUP BY entity_id) l
    ON l.entity_id = e.entity_id AND e.updated_at = l.latest
  GROUP BY e.entity_id
),
live_nodes AS (
  SELECT * FROM local_nodes n
  WHERE n.workspace_id = ?1 AND n.deleted_at IS NULL
    AND (instr(n.payload_json, 'quillbay_hidden_node') = 0 OR
         COALESCE(json_extract(n.payload_json, '$.execution_data.meta.quillbay_hidden_node'), 0) != 1)
    AND (instr(n.payload_json, 'quillbay_insight_run') = 0 OR
         COALESCE(json_extract(n.payload_json, '$.execution_data.meta.quillbay_insight_run'), 0) != 1)
)
SELECT
  n.id,
  n.workspace_id,
  n.controlled_by_node_id,
  CASE
    -- A BLOB in a column the payload is built from cannot go into JSON (the whole statement would
    -- fail): the row then has no payload and is skipped alone.
    WHEN n.payload_json IS NULL AND 'blob' IN (
      typeof(n.base_commit_sha), typeof(n.base_selected_from_node_id), typeof(n.completion_tokens),
      typeof(n.content), typeof(n.controlled_by_node_id), typeof(n.created_at), typeof(n.git_branch_name),
      typeof(n.id), typeof(n.output_commit_sha), typeof(n.parent_id), typeof(n.prompt_tokens), typeof(n.role),
      typeof(n.status), typeof(n.thread_id), typeof(n.total_tokens), typeof(n.updated_at),
      typeof(n.workspace_id)) THEN NULL
    WHEN n.payload_json IS NULL THEN json_object(
      'base_commit_sha', n.base_commit_sha,
      'base_selected_from_node_id', n.base_selected_from_node_id,
      'completionTokens', n.completion_tokens,
      'content', n.content,
      'controlledByNodeId', n.controlled_by_node_id,
      'controlled_by_node_id', n.controlled_by_node_id,
      'createdAt', n.created_at,
      'execution_data', CASE WHEN json_valid(n.execution_data_json) THEN json(n.execution_data_json)
                             ELSE json_object() END,
      'git_branch_name', n.git_branch_name,
      'id', n.id,
      'output_commit_sha', n.output_commit_sha,
      'parentId', n.parent_id,
      'promptTokens', n.prompt_tokens,
      'role', n.role,
      'status', n.status,
      'threadId', n.thread_id,
      'thread_id', n.thread_id,
      'totalTokens', n.total_tokens,
      'updatedAt', n.updated_at,
      'workspaceId', n.workspace_id)
    ELSE n.payload_json
  END,
  CASE WHEN s.entity_id IS NOT NULL OR n.server_ack_at IS NULL THEN 'local_only' ELSE 'persisted' END,
  n.local_updated_at,
  CASE WHEN n.server_ack_at != '' AND n.server_ack_at NOT GLOB '*[^0-9]*' THEN CAST(n.server_ack_at AS INTEGER) END,
  COALESCE(s.retry_attempt, 0),
  s.next_retry_at,
  le.last_upload_error,
  n.payload_json IS NULL,
  n.thread_id,
  n.output_commit_sha
FROM live_nodes n
LEFT JOIN sync_events s ON s.entity_id = n.id
LEFT JOIN latest_error_events le ON le.entity_id = n.id
)sql";

std::string bounded_payload(std::string text) {
  if (text.size() <= tool_output::kBound || !has_string_longer_than(text, tool_output::kBound)) return text;
  return tool_output::sanitize_serialized_tool_outputs(text);
}

// One row of the listing as stored, its payload completed from its columns.
Result<LocalNodeRow> read_listing_row(const sqlite::Statement& stmt) {
  LocalNodeRow row;
  row.node_id = TRY(stmt.required_text(0));
  row.workspace_id = TRY(stmt.required_text(1));
  row.controlled_by_node_id = stmt.optional_text(2);
  row.payload = TRY(stmt.required_text(3));
  row.sync_status = TRY(stmt.required_text(4));
  row.finalized_at = TRY(stmt.required_int64(5));
  row.server_ack_at = stmt.optional_int64(6);
  row.retry_attempt = TRY(stmt.required_int64(7));
  row.next_retry_at = stmt.optional_int64(8);
  row.last_upload_error = stmt.optional_text(9);
  if (!TRY(stmt.required_int64(10))) {
    // The thread and the controlling node always come from the columns; the output commit
    // only when the column has one.
    auto text_or_null = [](std::optional<std::string> v) { return v ? Json(std::move(*v)) : Json(nullptr); };
    Json thread = text_or_null(stmt.optional_text(11));
    Json controller = text_or_null(row.controlled_by_node_id);
    std::vector<std::pair<std::string_view, Json>> members = {
        {"threadId", thread}, {"thread_id", thread}, {"controlled_by_node_id", controller},
        {"controlledByNodeId", controller}};
    if (auto output = stmt.optional_text(12)) members.emplace_back("output_commit_sha", Json(std::move(*output)));
    row.payload = set_top_level_members(std::move(row.payload), members);
  }
  return row;
}

// The listing's rows; a row that cannot be read is skipped (db/row_skips.h).
Result<std::vector<LocalNodeRow>> read_listing_rows(ReadTx& tx, std::string_view workspace_id) {
  auto stmt = TRY(tx.conn().prepare(kListNodesSql));
  TRY(stmt.bind_all(workspace_id));
  std::vector<LocalNodeRow> rows;
  while (TRY(stmt.step()))
    if (auto row = row_or_skip(tx, "local_nodes", stmt, 0, read_listing_row(stmt))) rows.push_back(std::move(*row));
  return rows;
}

}  // namespace

namespace nodes {

Result<std::optional<std::string>> get_local_node_payload(ReadTx& tx, std::string_view node_id) {
  sqlite::Connection& conn = tx.conn();
  auto stmt = TRY(conn.prepare("SELECT payload_json FROM local_nodes WHERE id = ?1 AND deleted_at IS NULL"));
  TRY(stmt.bind_all(node_id));
  if (!TRY(stmt.step()) || stmt.is_null(0)) return std::nullopt;
  return bounded_payload(stmt.text(0));
}

Result<std::optional<std::string>> get_local_node_parent_id(ReadTx& tx, std::string_view node_id) {
  sqlite::Connection& conn = tx.conn();
  auto stmt = TRY(conn.prepare("SELECT parent_id FROM local_nodes WHERE id = ?1 AND deleted_at IS NULL"));
  TRY(stmt.bind_all(node_id));
  if (!TRY(stmt.step())) return std::nullopt;
  return stmt.optional_text(0);
}

Result<std::optional<LocalNodePlace>> get_local_node_workspace_and_payload(ReadTx& tx, std::string_view node_id) {
  sqlite::Connection& conn = tx.conn();
  auto stmt = TRY(conn.prepare(
      "SELECT workspace_id, payload_json, thread_id FROM local_nodes WHERE id = ?1 AND deleted_at IS NULL LIMIT 1"));
  TRY(stmt.bind_all(node_id));
  if (!TRY(stmt.step())) return std::nullopt;
  LocalNodePlace place;
  place.workspace_id = TRY(stmt.required_text(0));
  place.payload = bounded_payload(TRY(stmt.required_text(1)));
  place.thread_id = stmt.optional_text(2);
  return std::optional<LocalNodePlace>(std::move(place));
}

Result<std::vector<LocalNodeRow>> list_local_nodes_for_workspace(ReadTx& tx, std::string_view workspace_id) {
  auto rows = TRY(read_listing_rows(tx, workspace_id));
  // Ordering and bounding touch no store state.
  for (auto& row : rows) row.payload = bounded_payload(std::move(row.payload));
  std::stable_sort(rows.begin(), rows.end(),
                   [](const LocalNodeRow& a, const LocalNodeRow& b) { return a.finalized_at < b.finalized_at; });
  return rows;
}

Result<std::vector<LocalAgentControlEdge>> list_local_agent_control_edges_for_user(ReadTx& tx,
                                                                                 std::string_view user_id) {
  sqlite::Connection& conn = tx.conn();
  auto stmt = TRY(conn.prepare(R"sql(
SELECT n.id, n.controlled_by_node_id
FROM local_nodes n
JOIN local_workspaces w ON w.id = n.workspace_id
WHERE (w.user_id = ?1 OR w.user_id IS NULL)
AND w.deleted_at IS NULL AND n.deleted_at IS NULL
AND n.role = 'assistant' AND n.controlled_by_node_id IS NOT NULL
ORDER BY n.id ASC
)sql"));
  TRY(stmt.bind_all(user_id));
  std::vector<LocalAgentControlEdge> edges;
  while (TRY(stmt.step())) edges.push_back({TRY(stmt.required_text(0)), TRY(stmt.required_text(1))});
  return edges;
}

}  // namespace nodes
}  // namespace db
