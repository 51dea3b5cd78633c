// Reading and rewriting a live node's payload for the user's edits of it.
#include "db/graph_edits/graph_edits.h"

namespace db::graph_edits {

// An empty result arises in two ways: no row passes the WHERE clause, or the row is there and its
// payload_json is NULL. The caller cannot tell these apart.
Result<std::optional<std::string>> live_node_payload(ReadTx& tx, std::string_view workspace_id,
                                                     std::string_view node_id) {
  auto stmt = TRY(tx.conn().cached(
      "SELECT payload_json FROM local_nodes WHERE id = ?1 AND workspace_id = ?2 AND deleted_at IS NULL LIMIT 1"));
  TRY(stmt->bind_all(node_id, workspace_id));
  if (!TRY(stmt->step())) return std::nullopt;
  return stmt->optional_text(0);
}

// The WHERE clause repeats the conditions of live_node_payload, so a node tombstoned or missing by
// now matches no row and stays unchanged.
Status write_live_node_payload(Tx& tx, std::string_view workspace_id, std::string_view node_id,
                               std::string_view payload_json, std::string_view updated_at, int64_t local_updated_at) {
  auto stmt = TRY(tx.conn().cached(
      "UPDATE local_nodes SET payload_json = ?3, updated_at = ?4, local_updated_at = ?5 "
      "WHERE id = ?1 AND workspace_id = ?2 AND deleted_at IS NULL"));
  TRY(stmt->bind_all(node_id, workspace_id, payload_json, updated_at, local_updated_at));
  TRY(stmt->run());
  return {};
}

}  // namespace db::graph_edits
