// Local insights: the stored rows and what a workspace snapshot takes of them.
#include "db/insights/insights.h"

#include "db/store_clock.h"

namespace db::insights {

Result<std::vector<std::string>> list_active_insight_payloads(ReadTx& tx, std::string_view workspace_id) {
  auto stmt = TRY(tx.conn().prepare(
      "SELECT payload_json FROM local_insights WHERE workspace_id = ?1 AND status = 'active' AND deleted_at IS NULL "
      "ORDER BY local_updated_at ASC"));
  TRY(stmt.bind_all(workspace_id));
  std::vector<std::string> payloads;
  while (TRY(stmt.step())) payloads.push_back(TRY(stmt.required_text(0)));
  return payloads;
}

Status mark_local_insight_persisted(Tx& tx, std::string_view insight_id) {
  auto stmt = TRY(tx.conn().cached("UPDATE local_insights SET server_ack_at = ?2, updated_at = ?3 WHERE id = ?1"));
  TRY(stmt->bind_all(insight_id, std::to_string(tx.now_unix_seconds()), chrono_like_now(tx.clock())));
  TRY(stmt->run());
  return {};
}

}  // namespace db::insights
