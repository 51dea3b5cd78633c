// Writing a graph node from its payload, then claiming or naming its thread.
#include "db/nodes/nodes.h"
#include "db/nodes/payload_columns.h"
#include "db/store_clock.h"

namespace db::nodes {

using common::Json;

namespace {

// On conflict most columns take the new payload's value, even when that is NULL. The exceptions
// protect what the store already knows: thread_id and output_commit_sha survive a payload that
// lacks them, created_at is not in the update list and so keeps its first value, and deleted_at
// keeps its old value, so writing a deleted node again does not bring it back. The VALUES order
// must match the bind_all call in upsert_prepared_local_node.
constexpr std::string_view kUpsertNodeSql = R"sql(
INSERT INTO local_nodes (
  id, workspace_id, parent_id, controlled_by_node_id, role, content, status, thread_id,
  execution_data_json, payload_json, prompt_tokens, completion_tokens, total_tokens,
  base_commit_sha, output_commit_sha, base_selected_from_node_id, git_branch_name,
  created_at, updated_at, deleted_at, local_updated_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, NULL, ?20)
ON CONFLICT(id) DO UPDATE SET
  workspace_id = excluded.workspace_id,
  parent_id = excluded.parent_id,
  controlled_by_node_id = excluded.controlled_by_node_id,
  role = excluded.role,
  content = excluded.content,
  status = excluded.status,
  thread_id = COALESCE(excluded.thread_id, local_nodes.thread_id),
  execution_data_json = excluded.execution_data_json,
  payload_json = excluded.payload_json,
  prompt_tokens = excluded.prompt_tokens,
  completion_tokens = excluded.completion_tokens,
  total_tokens = excluded.total_tokens,
  base_commit_sha = excluded.base_commit_sha,
  output_commit_sha = COALESCE(excluded.output_commit_sha, local_nodes.output_commit_sha),
  base_selected_from_node_id = excluded.base_selected_from_node_id,
  git_branch_name = excluded.git_branch_name,
  updated_at = excluded.updated_at,
  deleted_at = local_nodes.deleted_at,
  local_updated_at = excluded.local_updated_at
)sql";

// The first user node written into a thread becomes its first message; only that claim moves the
// thread's times.
constexpr std::string_view kClaimFirstMessageSql = R"sql(
UPDATE thread_sessions SET
  first_message_id = COALESCE(first_message_id, ?1),
  updated_at = CASE WHEN first_message_id IS NULL THEN ?4 ELSE updated_at END,
  local_updated_at = CASE WHEN first_message_id IS NULL THEN ?5 ELSE local_updated_at END
WHERE id = ?2 AND workspace_id = ?3 AND deleted_at IS NULL
)sql";

// A blank thread takes its title from its first assistant reply to its first message.
constexpr std::string_view kNameThreadSql = R"sql(
UPDATE thread_sessions SET title = ?1, updated_at = ?6, local_updated_at = ?7
WHERE id = ?2 AND workspace_id = ?3 AND deleted_at IS NULL
  AND (title IS NULL OR trim(title) = '')
  AND first_message_id = ?4
  AND (SELECT first_assistant.id FROM local_nodes AS first_assistant
       WHERE first_assistant.workspace_id = ?3 AND first_assistant.thread_id = ?2
         AND first_assistant.parent_id = ?4 AND first_assistant.role = 'assistant'
         AND first_assistant.deleted_at IS NULL
       ORDER BY datetime(first_assistant.created_at) ASC, first_assistant.created_at ASC, first_assistant.id ASC
       LIMIT 1) = ?5
)sql";

Result<std::optional<std::string>> stored_thread_id(sqlite::Connection& conn, std::string_view node_id,
                                                    std::string_view workspace_id) {
  // Returns none both for a missing or deleted row and for a row whose thread_id is NULL; the
  // caller treats these alike.
  auto stmt = TRY(conn.prepare("SELECT thread_id FROM local_nodes WHERE id = ?1 AND workspace_id = ?2 AND deleted_at IS NULL"));
  TRY(stmt.bind_all(node_id, workspace_id));
  if (!TRY(stmt.step())) return std::nullopt;
  return stmt.optional_text(0);
}

}  // namespace

Result<Json> parse_local_node_payload(std::string_view payload_json) {
  // A payload that is not a JSON object would clear every column of an existing node; refuse it.
  auto parsed = common::parse_json(payload_json);
  if (!parsed) return fail("Invalid local node payload: " + parsed.error());
  if (!parsed->is_object()) return fail("Invalid local node payload: " + json_read::invalid_type(*parsed, "a map"));
  return std::move(*parsed);
}

Status upsert_local_node(Tx& tx, std::string_view node_id, std::string_view workspace_id,
                         std::string_view payload_json) {
  // Parsing comes before any store access, so a refused payload writes nothing.
  return upsert_parsed_local_node(tx, node_id, workspace_id, TRY(parse_local_node_payload(payload_json)));
}

namespace {

// The payload's row without the store: its stored text, its columns and, for an assistant reply,
// the thread title it proposes. The payload is let go of once read.
PreparedLocalNode prepared_from(Json& payload, const common::Clock& clock) {
  PreparedLocalNode node;
  // The whole payload is kept as text beside the columns drawn from it, so both must come from the
  // same, already repaired, payload.
  node.stored_payload = common::to_compact(payload);
  node.columns = node_columns_from_payload(payload, chrono_like_now(clock));
  // The same role and parent test guards the naming step in upsert_prepared_local_node; change the
  // two together, or a title is worked out for nothing or missing when needed.
  if (node.columns.role == "assistant" && node.columns.parent_id) node.title = thread_title_from_payload(payload);
  payload = Json();
  return node;
}

}  // namespace

// Does the work that needs no transaction. None means the timeline needs the store to be repaired:
// the payload is then untouched and can go to upsert_parsed_local_node instead. On success the
// payload has been emptied and only the prepared node remains.
std::optional<PreparedLocalNode> prepare_local_node(Json& payload, const common::Clock& clock) {
  if (payload_timeline_needs_repair(payload)) return std::nullopt;
  return prepared_from(payload, clock);
}

Status upsert_parsed_local_node(Tx& tx, std::string_view node_id, std::string_view workspace_id, Json payload) {
  // Must run before the upsert, which overwrites the execution_data_json that the repair reads as
  // its first source.
  TRY(repair_payload_timeline_if_needed(tx, node_id, payload));
  return upsert_prepared_local_node(tx, node_id, workspace_id, prepared_from(payload, tx.clock()));
}

Status upsert_prepared_local_node(Tx& tx, std::string_view node_id, std::string_view workspace_id,
                                  const PreparedLocalNode& node) {
  // The store's clock sets local_updated_at, while created_at and updated_at come from the
  // prepared columns.
  const int64_t now = tx.now_unix_seconds();
  sqlite::Connection& conn = tx.conn();
  const NodePayloadColumns& columns = node.columns;
  auto upsert = TRY(conn.prepare(kUpsertNodeSql));
  TRY(upsert.bind_all(node_id, workspace_id, columns.parent_id, columns.controlled_by_node_id, columns.role,
                      columns.content, columns.status, columns.thread_id, columns.execution_data_json,
                      node.stored_payload, columns.prompt_tokens, columns.completion_tokens, columns.total_tokens,
                      columns.base_commit_sha, columns.output_commit_sha, columns.base_selected_from_node_id,
                      columns.git_branch_name, columns.created_at, columns.updated_at, now));
  TRY(upsert.run());

  auto thread_id = columns.thread_id;
  // Read after the upsert, which keeps an existing thread_id when the payload has none. A reply
  // saved again without its thread therefore still reaches the thread steps below.
  if (!thread_id) thread_id = TRY(stored_thread_id(conn, node_id, workspace_id));
  if (!thread_id) return {};

  if (columns.role == "user") {
    // SQLite evaluates every SET expression against the old row, so the CASE tests still see NULL
    // while the same statement fills first_message_id. With no first message, user node u1 claims
    // the thread and moves its times; a later u2 matches the row but leaves all three values as
    // they were.
    auto claim = TRY(conn.prepare(kClaimFirstMessageSql));
    TRY(claim.bind_all(node_id, *thread_id, workspace_id, columns.updated_at, now));
    TRY(claim.run());
  } else if (columns.role == "assistant" && columns.parent_id) {
    if (!node.title) return {};
    // The subquery looks for this reply among the stored nodes, so the upsert must already have
    // run. If u1 is the first message and has replies a1 and a2, a1 being the earlier, writing a2
    // changes nothing, and a1 names the thread only while its title is blank.
    auto name = TRY(conn.prepare(kNameThreadSql));
    TRY(name.bind_all(*node.title, *thread_id, workspace_id, *columns.parent_id, node_id, columns.updated_at, now));
    TRY(name.run());
  }
  return {};
}

}  // namespace db::nodes
