// The sync-event outbox: one row per change that a backed-up workspace sends to its cloud account.
#include "db/outbox/outbox.h"

#include "common/ids.h"
#include "db/settings/settings.h"

namespace db {

namespace outbox {
namespace {

// A conflict means the same key was queued before. The row then keeps its id, created_at,
// attempt_count and last_error, and a missing user_id does not erase a known one. An in_flight row
// goes back to pending, so the sender holding it can no longer mark it synced, dead or for retry,
// and the new payload is sent in its turn. A dead row becomes pending again as well.
constexpr std::string_view kUpsertEventSql = R"sql(
INSERT INTO local_sync_events (
  id, workspace_id, user_id, cloud_account_id, entity_type, entity_id, event_type, payload_json,
  idempotency_key, status, attempt_count, next_attempt_at, last_error, created_at, updated_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 'pending', 0, ?10, NULL, ?10, ?10)
ON CONFLICT(idempotency_key) DO UPDATE SET
  workspace_id = excluded.workspace_id,
  user_id = COALESCE(excluded.user_id, local_sync_events.user_id),
  cloud_account_id = excluded.cloud_account_id,
  payload_json = excluded.payload_json,
  status = CASE WHEN local_sync_events.status = 'synced' THEN 'synced' ELSE 'pending' END,
  next_attempt_at = CASE WHEN local_sync_events.status = 'synced' THEN local_sync_events.next_attempt_at
                         ELSE excluded.next_attempt_at END,
  updated_at = excluded.updated_at
)sql";

}  // namespace

Result<LocalSyncEventRow> read_local_sync_event_row(const sqlite::Statement& stmt) {
  // Columns are read by position, so this order, kLocalSyncEventColumns and the SELECT list of the
  // due query in push.cpp must change together.
  LocalSyncEventRow row;
  row.id = TRY(stmt.required_text(0));
  row.workspace_id = stmt.optional_text(1);
  row.user_id = stmt.optional_text(2);
  row.cloud_account_id = stmt.optional_text(3);
  row.entity_type = TRY(stmt.required_text(4));
  row.entity_id = TRY(stmt.required_text(5));
  row.event_type = TRY(stmt.required_text(6));
  row.payload_json = TRY(stmt.required_text(7));
  row.idempotency_key = TRY(stmt.required_text(8));
  row.status = TRY(stmt.required_text(9));
  row.attempt_count = TRY(stmt.required_int64(10));
  // A NULL time stays unset, which the due query takes as due at once.
  if (!stmt.is_null(11)) row.next_attempt_at = TRY(stmt.required_int64(11));
  row.last_error = stmt.optional_text(12);
  row.created_at = TRY(stmt.required_int64(13));
  row.updated_at = TRY(stmt.required_int64(14));
  return row;
}

Result<bool> workspace_cloud_backup_enabled(ReadTx& tx, const std::optional<std::string>& workspace_id) {
  if (!workspace_id) return true;
  auto stmt = TRY(tx.conn().prepare("SELECT cloud_backup_enabled FROM local_workspaces WHERE id = ?1"));
  TRY(stmt.bind_all(*workspace_id));
  // An unknown workspace counts as backed up, so its event is stored rather than dropped.
  if (!TRY(stmt.step())) return true;
  return TRY(stmt.required_int64(0)) != 0;
}

Result<std::optional<std::string>> workspace_cloud_account_id(ReadTx& tx,
                                                              const std::optional<std::string>& workspace_id) {
  if (!workspace_id) return std::nullopt;
  auto stmt = TRY(tx.conn().prepare("SELECT cloud_account_id FROM local_workspaces WHERE id = ?1"));
  TRY(stmt.bind_all(*workspace_id));
  // An event can be stored without an account. The push compares accounts with =, which NULL does
  // not satisfy, so such a row is not listed as it stands.
  if (!TRY(stmt.step())) return std::nullopt;
  return stmt.optional_text(0);
}

Result<std::optional<std::string>> enqueue_local_sync_event(
    Tx& tx, const std::optional<std::string>& workspace_id, const std::optional<std::string>& user_id,
    std::string_view entity_type, std::string_view entity_id, std::string_view event_type,
    std::string_view payload_json, const std::optional<std::string>& mutation_id) {
  const int64_t now = tx.now_unix_seconds();
  // Checked before anything is written or a key is made, so a workspace with backup off leaves no
  // trace in the outbox.
  if (!TRY(workspace_cloud_backup_enabled(tx, workspace_id))) return std::nullopt;
  auto cloud_account_id = TRY(workspace_cloud_account_id(tx, workspace_id));
  auto device_id = TRY(settings::local_device_id(tx));
  // With device d1, event thread.create, entity t9 and mutation m4 the key is
  // "d1:thread.create:t9:m4", and queueing that mutation again updates the same row. Without a
  // mutation id the fresh UUID makes each call a new row.
  std::string key = device_id + ":" + std::string(event_type) + ":" + std::string(entity_id) + ":" +
                    (mutation_id ? *mutation_id : common::new_uuid_v4());
  auto upsert = TRY(tx.conn().prepare(kUpsertEventSql));
  // This new id is used only on insert; after a conflict the row keeps its old one. That is why
  // the key, not the id, is returned to find the row by.
  TRY(upsert.bind_all(common::new_uuid_v4(), workspace_id, user_id, cloud_account_id, entity_type, entity_id,
                      event_type, payload_json, key, now));
  TRY(upsert.run());
  return key;
}

Result<LocalSyncEventRow> enqueue_local_sync_event_for_user(
    Tx& tx, const std::optional<std::string>& workspace_id, const std::optional<std::string>& user_id,
    std::string_view entity_type, std::string_view entity_id, std::string_view event_type,
    std::string_view payload_json, const std::optional<std::string>& mutation_id) {
  const int64_t now = tx.now_unix_seconds();
  auto key = TRY(enqueue_local_sync_event(tx, workspace_id, user_id, entity_type, entity_id, event_type, payload_json,
                                          mutation_id));
  // No key means backup is off, not a failure, so the caller still gets a record of the usual
  // shape.
  if (!key) return local_only_sync_event(workspace_id, user_id, entity_type, entity_id, event_type, payload_json, now);
  // Reading the row back shows its real state: for a repeated mutation it may carry an earlier id,
  // an attempt count above zero or the status "synced".
  auto row = TRY(get_local_sync_event_by_idempotency_key(tx, *key));
  // The row was written in this same transaction, so its absence is an error rather than an empty
  // result.
  if (!row) return fail("Failed to read enqueued sync event.");
  return std::move(*row);
}

Result<std::optional<LocalSyncEventRow>> get_local_sync_event_by_idempotency_key(ReadTx& tx, std::string_view key) {
  sqlite::Connection& conn = tx.conn();
  // At most one row can match, since the upsert's ON CONFLICT clause needs idempotency_key to be
  // unique.
  auto stmt = TRY(conn.prepare("SELECT " + std::string(kLocalSyncEventColumns) +
                               " FROM local_sync_events WHERE idempotency_key = ?1 LIMIT 1"));
  TRY(stmt.bind_all(key));
  if (!TRY(stmt.step())) return std::nullopt;
  return TRY(read_local_sync_event_row(stmt));
}

Result<bool> has_unaccepted_node_event(ReadTx& tx, std::string_view node_id) {
  // A node whose events are all "synced", or that has none, gives false.
  auto stmt = TRY(tx.conn().cached(
      "SELECT 1 FROM local_sync_events WHERE entity_type = 'node' AND entity_id = ?1 "
      "AND status IN ('pending', 'in_flight', 'dead') LIMIT 1"));
  TRY(stmt->bind_all(node_id));
  return TRY(stmt->step());
}

LocalSyncEventRow local_only_sync_event(const std::optional<std::string>& workspace_id,
                                        const std::optional<std::string>& user_id, std::string_view entity_type,
                                        std::string_view entity_id, std::string_view event_type,
                                        std::string_view payload_json, int64_t now) {
  LocalSyncEventRow row;
  // The id has no random part, so two records for the same event type and entity are equal in id
  // and key. The account, next attempt and last error stay unset and the attempt count stays 0.
  row.id = "local-only:" + std::string(event_type) + ":" + std::string(entity_id);
  row.idempotency_key = row.id;
  row.workspace_id = workspace_id;
  row.user_id = user_id;
  row.entity_type = entity_type;
  row.entity_id = entity_id;
  row.event_type = event_type;
  row.payload_json = payload_json;
  row.status = "local_only";
  row.created_at = now;
  row.updated_at = now;
  return row;
}

}  // namespace outbox
}  // namespace db
