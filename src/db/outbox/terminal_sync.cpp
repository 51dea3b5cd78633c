/*
 * Looks for one matching outbox row and stops at the first, so whether the step found a row is
 * itself the answer.
 */
#include "db/outbox/terminal_sync.h"

#include "db/sqlite.h"

namespace db::outbox {

Result<bool> has_retryable_terminal_node_sync(ReadTx& tx, std::string_view node_id) {
  auto stmt = TRY(tx.conn().prepare(
      "SELECT 1 FROM local_sync_events WHERE entity_type = 'node' AND entity_id = ?1 "
      "AND event_type = 'node.update_terminal' AND status IN ('pending', 'in_flight') LIMIT 1"));
  TRY(stmt.bind_all(node_id));
  return TRY(stmt.step());
}

}  // namespace db::outbox
