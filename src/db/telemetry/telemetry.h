// Session telemetry: a status row per session (`session_status`) with its key-values
// (`session_kv`), messages (`local_messages`), tool calls (`tool_calls`) and events
// (`agent_events`).
//
// Writers first make sure the session row exists (ensure_session), in the same transaction;
// readers never create a session. Every function works inside the caller's store transaction;
// SQLite failures carry SQLite's text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/json_fields.h"
#include "common/result.h"
#include "db/tx.h"

namespace db {

// One event of a telemetry session. JSON: {"eventType", "data", "timestamp"}.
struct TelemetryEventRow {
  std::string event_type;
  std::string data;
  int64_t timestamp = 0;
};
constexpr auto describe(json_read::Tag<TelemetryEventRow>) {
  using json_fields::field;
  using R = TelemetryEventRow;
  return json_fields::record<R>({.name = "TelemetryEventRow", .module_path = "db"}, field<"event_type">(&R::event_type),
                                field<"data">(&R::data), field<"timestamp">(&R::timestamp));
}

// A telemetry session's status row with its events, oldest first.
// JSON: {"sessionId", "status", "createdAt", "completedAt", "worktreePath", "repoPath", "events"}.
struct TelemetrySessionSnapshot {
  std::string session_id;
  std::string status;
  int64_t created_at = 0;
  std::optional<int64_t> completed_at;
  std::optional<std::string> worktree_path;
  std::optional<std::string> repo_path;
  std::vector<TelemetryEventRow> events;
};
constexpr auto describe(json_read::Tag<TelemetrySessionSnapshot>) {
  using json_fields::field;
  using R = TelemetrySessionSnapshot;
  return json_fields::record<R>(
      {.name = "TelemetrySessionSnapshot", .module_path = "db"}, field<"session_id">(&R::session_id),
      field<"status">(&R::status), field<"created_at">(&R::created_at), field<"completed_at">(&R::completed_at),
      field<"worktree_path">(&R::worktree_path), field<"repo_path">(&R::repo_path), field<"events">(&R::events));
}
using json_fields::writer::to_json;

}  // namespace db

namespace db::telemetry {

// Creates the session row ("running") when missing; given paths replace the stored ones.
Status ensure_session(Tx& tx, std::string_view session_id, const std::optional<std::string>& repo_path = std::nullopt,
                      const std::optional<std::string>& worktree_path = std::nullopt);
// Whether the session has a status row.
Result<bool> session_exists(ReadTx& tx, std::string_view session_id);
// Ensures the session, then sets its status (and the paths when given); "completed", "cancelled",
// "failed" and "error" stamp completed_at with now.
Status update_session_status(Tx& tx, std::string_view session_id, std::string_view status,
                             const std::optional<std::string>& repo_path = std::nullopt,
                             const std::optional<std::string>& worktree_path = std::nullopt);

// Ensures the session, then upserts one session_kv value (created_at kept on replace).
Status kv_set(Tx& tx, std::string_view session_id, std::string_view key, std::string_view value);
Result<std::optional<std::string>> kv_get(ReadTx& tx, std::string_view session_id, std::string_view key);

// Appends a message; returns its row id. Metadata is stored as given (NULL when absent).
Result<int64_t> add_message(Tx& tx, std::string_view session_id, std::string_view role, std::string_view content,
                            const std::optional<std::string>& metadata);

// Appends a tool call with duration_ms = max(0, completed_at - started_at) * 1000, saturating;
// returns its row id.
Result<int64_t> record_tool_call(Tx& tx, std::string_view session_id, std::string_view name,
                                 const std::optional<std::string>& parameters, const std::optional<std::string>& result,
                                 const std::optional<std::string>& error, int64_t started_at, int64_t completed_at);

// Appends one event to the session's log.
Status log_event(Tx& tx, std::string_view session_id, std::string_view event_type, std::string_view data);
// Appends one event of the type per data, in order: what log_event for each would leave.
Status log_events(Tx& tx, std::string_view session_id, std::string_view event_type,
                  std::span<const std::string_view> data);

// The status rows (without events) of the sessions in the status that hold a value under key,
// oldest first.
Result<std::vector<TelemetrySessionSnapshot>> list_sessions_with_key(ReadTx& tx, std::string_view status,
                                                                     std::string_view key);

// The session row with its events (timestamp, then insertion order); none without a session row.
Result<std::optional<TelemetrySessionSnapshot>> get_session_snapshot(ReadTx& tx, std::string_view session_id);

}  // namespace db::telemetry
