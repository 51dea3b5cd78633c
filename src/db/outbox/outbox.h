// The sync-event outbox (`local_sync_events`): one row per change that a backed-up workspace sends
// to its cloud account. Workspaces without cloud backup queue nothing.
//
// Every function works inside the caller's store transaction; SQLite failures carry SQLite's text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/json_fields.h"
#include "common/result.h"
#include "db/sqlite.h"
#include "db/tx.h"

namespace db {

// One outbox row (JSON keys camelCase in this order; times in Unix seconds). Status "local_only"
// marks a record that stands in for an event that was not stored.
struct LocalSyncEventRow {
  std::string id;
  std::optional<std::string> workspace_id;
  std::optional<std::string> user_id;
  std::optional<std::string> cloud_account_id;
  std::string entity_type;
  std::string entity_id;
  std::string event_type;
  std::string payload_json;
  std::string idempotency_key;
  std::string status;
  int64_t attempt_count = 0;
  std::optional<int64_t> next_attempt_at;
  std::optional<std::string> last_error;
  int64_t created_at = 0;
  int64_t updated_at = 0;
};
constexpr auto describe(json_read::Tag<LocalSyncEventRow>) {
  using json_fields::field;
  using R = LocalSyncEventRow;
  return json_fields::record<R>({.name = "LocalSyncEventRow", .module_path = "db"}, field<"id">(&R::id),
                                field<"workspace_id">(&R::workspace_id), field<"user_id">(&R::user_id),
                                field<"cloud_account_id">(&R::cloud_account_id), field<"entity_type">(&R::entity_type),
                                field<"entity_id">(&R::entity_id), field<"event_type">(&R::event_type),
                                field<"payload_json">(&R::payload_json), field<"idempotency_key">(&R::idempotency_key),
                                field<"status">(&R::status), field<"attempt_count">(&R::attempt_count),
                                field<"next_attempt_at">(&R::next_attempt_at), field<"last_error">(&R::last_error),
                                field<"created_at">(&R::created_at), field<"updated_at">(&R::updated_at));
}
using json_fields::writer::to_json;


}  // namespace db

namespace db::outbox {

// The 15 columns of `local_sync_events`, in record order, for SELECT lists.
inline constexpr std::string_view kLocalSyncEventColumns =
    "id, workspace_id, user_id, cloud_account_id, entity_type, entity_id, event_type, payload_json, "
    "idempotency_key, status, attempt_count, next_attempt_at, last_error, created_at, updated_at";
// Reads the current row of a statement that selected kLocalSyncEventColumns.
Result<LocalSyncEventRow> read_local_sync_event_row(const sqlite::Statement& stmt);

// Whether the workspace's events are stored: true without a workspace id or row, else its flag.
Result<bool> workspace_cloud_backup_enabled(ReadTx& tx, const std::optional<std::string>& workspace_id);
// The workspace's cloud account; none without a workspace id, row or account.
Result<std::optional<std::string>> workspace_cloud_account_id(ReadTx& tx,
                                                              const std::optional<std::string>& workspace_id);

// Upserts one outbox event keyed "{device}:{event type}:{entity id}:{mutation id or new UUID}".
// Returns the key, or none when the workspace has no cloud backup (nothing is written). A "synced"
// row stays synced; any other row becomes pending and due now.
Result<std::optional<std::string>> enqueue_local_sync_event(
    Tx& tx, const std::optional<std::string>& workspace_id, const std::optional<std::string>& user_id,
    std::string_view entity_type, std::string_view entity_id, std::string_view event_type,
    std::string_view payload_json, const std::optional<std::string>& mutation_id);
// The same, then the stored row read back; for a workspace without cloud backup, the local-only
// record (local_only_sync_event).
Result<LocalSyncEventRow> enqueue_local_sync_event_for_user(
    Tx& tx, const std::optional<std::string>& workspace_id, const std::optional<std::string>& user_id,
    std::string_view entity_type, std::string_view entity_id, std::string_view event_type,
    std::string_view payload_json, const std::optional<std::string>& mutation_id);
Result<std::optional<LocalSyncEventRow>> get_local_sync_event_by_idempotency_key(ReadTx& tx, std::string_view key);

// True when the node has an outbox event ("node" entity) that the server has not accepted yet or
// refused for good: "pending", "in_flight" or "dead".
Result<bool> has_unaccepted_node_event(ReadTx& tx, std::string_view node_id);

// The record standing in for an event that was not stored: id and key "local-only:{event}:{entity}",
// status "local_only".
LocalSyncEventRow local_only_sync_event(const std::optional<std::string>& workspace_id,
                                        const std::optional<std::string>& user_id, std::string_view entity_type,
                                        std::string_view entity_id, std::string_view event_type,
                                        std::string_view payload_json, int64_t now);

}  // namespace db::outbox
