// The nodes a workspace's cloud backup snapshots, the nodes the cloud server hands back, and the
// server's acknowledgement of a node.
#include "db/nodes/nodes.h"
#include "db/nodes/payload_columns.h"
#include "db/store_clock.h"

namespace db::nodes {

namespace {

// json_valid guards json_extract, which raises an error on malformed text and would fail the whole
// query; with invalid or NULL data the CASE yields NULL and COALESCE moves on to the ledger, then
// the node id. The ledger join is a LEFT JOIN so that nodes without a run there stay listed. The
// columns are read by position below, so their order must match.
constexpr std::string_view kFinishedPairsSql = R"sql(
SELECT a.id, u.payload_json, a.payload_json, a.execution_data_json,
       COALESCE(CASE WHEN json_valid(a.execution_data_json) THEN
                  COALESCE(json_extract(a.execution_data_json, '$.current_run_id'),
                           json_extract(a.execution_data_json, '$.meta.run_id')) END,
                l.run_id, a.id) AS run_id,
       a.status, a.content,
       a.prompt_tokens, a.completion_tokens, a.total_tokens, a.output_commit_sha, a.git_branch_name
FROM local_nodes a
JOIN local_nodes u ON u.id = a.parent_id AND u.workspace_id = a.workspace_id AND u.deleted_at IS NULL
LEFT JOIN agent_run_ledger l ON l.assistant_node_id = a.id
WHERE a.workspace_id = ?1 AND a.deleted_at IS NULL AND a.role = 'assistant' AND a.parent_id IS NOT NULL
  AND a.status IN ('completed', 'failed', 'cancelled', 'error', 'needs_user_action', 'failed_setup',
                   'failed_spawn', 'failed_runtime', 'failed_finalization')
  AND a.payload_json IS NOT NULL AND u.payload_json IS NOT NULL
ORDER BY a.local_updated_at ASC
)sql";

// The conflict clause names only id, so a tombstoned row, which still holds its id, blocks the
// insert, while a breach of another constraint is still an error. deleted_at is a literal NULL, so
// 22 columns take 21 parameters, and the bind order below must follow the numbering.
constexpr std::string_view kInsertServerNodeSql = R"sql(
INSERT INTO local_nodes (
  id, workspace_id, parent_id, controlled_by_node_id, role, content, status, thread_id,
  execution_data_json, payload_json, prompt_tokens, completion_tokens, total_tokens,
  base_commit_sha, output_commit_sha, base_selected_from_node_id, git_branch_name,
  created_at, updated_at, deleted_at, local_updated_at, server_ack_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, NULL, ?20, ?21)
ON CONFLICT(id) DO NOTHING
)sql";

// Reads a token count only when SQLite stored it as an integer; NULL, a fraction or the text "12"
// gives none instead of a converted number.
std::optional<int64_t> optional_integer(const sqlite::Statement& stmt, int column) {
  return stmt.column_type(column) == SQLITE_INTEGER ? std::optional(stmt.int64(column)) : std::nullopt;
}

}  // namespace

Result<std::vector<FinishedMessagePairRow>> list_finished_message_pairs(ReadTx& tx, std::string_view workspace_id) {
  auto stmt = TRY(tx.conn().prepare(kFinishedPairsSql));
  TRY(stmt.bind_all(workspace_id));
  std::vector<FinishedMessagePairRow> rows;
  // A required column that cannot be read returns its error from the whole function, so the caller
  // gets no partial list; the workspace listing skips such a row instead.
  while (TRY(stmt.step())) {
    FinishedMessagePairRow row;
    row.assistant_node_id = TRY(stmt.required_text(0));
    row.user_payload_json = TRY(stmt.required_text(1));
    row.assistant_payload_json = TRY(stmt.required_text(2));
    row.execution_data_json = stmt.optional_text(3);
    row.run_id = TRY(stmt.required_text(4));
    row.status = TRY(stmt.required_text(5));
    row.content = TRY(stmt.required_text(6));
    row.prompt_tokens = optional_integer(stmt, 7);
    row.completion_tokens = optional_integer(stmt, 8);
    row.total_tokens = optional_integer(stmt, 9);
    row.output_commit_sha = stmt.optional_text(10);
    row.git_branch_name = stmt.optional_text(11);
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<bool> insert_server_node_if_absent(Tx& tx, std::string_view node_id, std::string_view workspace_id,
                                          const common::Json& payload) {
  // The clock's second is read once, so local_updated_at and server_ack_at agree, for example
  // 1700000000 as a number and "1700000000" as text. The listing turns the acknowledgement back
  // into a number only when it is all digits.
  const int64_t now = tx.now_unix_seconds();
  const auto columns = node_columns_from_payload(payload, chrono_like_now(tx.clock()));
  auto insert = TRY(tx.conn().cached(kInsertServerNodeSql));
  TRY(insert->bind_all(node_id, workspace_id, columns.parent_id, columns.controlled_by_node_id, columns.role,
                       columns.content, columns.status, columns.thread_id, columns.execution_data_json,
                       common::to_compact(payload), columns.prompt_tokens, columns.completion_tokens,
                       columns.total_tokens, columns.base_commit_sha, columns.output_commit_sha,
                       columns.base_selected_from_node_id, columns.git_branch_name, columns.created_at,
                       columns.updated_at, now, std::to_string(now)));
  // The count of changed rows is 1 after an insert and 0 when the id was already taken.
  return TRY(insert->run()) > 0;
}

// Tombstoned rows are updated too, as the statement does not test deleted_at. local_updated_at
// stays as it was, so an acknowledgement does not move the node in the listing, which still shows
// it as "local_only" while a pending, in-flight or dead outbox event remains.
Status mark_local_node_persisted(Tx& tx, std::string_view node_id) {
  auto stmt = TRY(tx.conn().cached("UPDATE local_nodes SET server_ack_at = ?2 WHERE id = ?1"));
  TRY(stmt->bind_all(node_id, std::to_string(tx.now_unix_seconds())));
  TRY(stmt->run());
  return {};
}

}  // namespace db::nodes
