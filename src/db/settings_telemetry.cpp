/*
 * Writes and reads per-session telemetry rows and stores two JSON settings documents, all through
 * the TelemetryDb it is given. Inserts and reads run as a callback inside with_connection, where
 * TRY ends the callback at the first error and hands that error back to the caller. The inserting
 * functions call ensure_session before they enter that callback, so a session row can exist
 * without the message, tool call or event that prompted it. get_session_snapshot later joins the
 * session row with the events log_event wrote, and to_json turns the result into the documented
 * JSON shape.
 */
#include "db/settings_telemetry.h"

#include <cstdio>
#include <cstdlib>

#include "db/settings_arithmetic.h"

namespace db {

using sqlite::Connection;

namespace {

// Ties a settings key to its two error texts, so both documents share one save path. The parser's
// own message is appended to invalid_prefix, while not_array is returned as it stands.
struct SettingsDocument {
  std::string_view key;
  const char* invalid_prefix;
  const char* not_array;
};

constexpr SettingsDocument kPromptOverrides{kDefaultPromptOverridesKey, "Invalid default prompt overrides JSON: ",
                                            "Default prompt overrides JSON must be an array."};
constexpr SettingsDocument kTemplates{kOrchestrationUserTemplatesKey, "Invalid orchestration templates JSON: ",
                                      "Orchestration templates JSON must be an array."};

// Both checks come before the write, so refused text never reaches the store and the value saved
// earlier stays. The text {"a":1} parses but is refused as no array; [] and [1, null] are both
// accepted, because elements are not looked at.
Status save_settings_document(TelemetryDb& store, const SettingsDocument& doc, std::string_view text) {
  auto parsed = common::parse_json(text);
  if (!parsed) return fail(doc.invalid_prefix + parsed.error());
  if (!parsed->is_array()) return fail(doc.not_array);
  // Kept exactly as sent; its readers parse the elements themselves.
  return store.local_app_kv_set(doc.key, text);
}

// Takes whole seconds and returns milliseconds: 100 to 103 gives 3000. If the clock went back, say
// from 100 to 90, the difference of -10 becomes 0. Both steps saturate because the times come
// straight from the caller and may lie far enough apart to overflow.
int64_t tool_call_duration_ms(int64_t started_at, int64_t completed_at) {
  int64_t seconds = saturating_sub(completed_at, started_at);
  if (seconds < 0) seconds = 0;
  return saturating_mul(seconds, 1000);
}

}  // namespace

common::OrderedJson to_json(const TelemetryEventRow& event) {
  common::OrderedJson out = common::OrderedJson::object();
  out["eventType"] = event.event_type;
  // The data goes out as a JSON string even when it holds JSON text itself, so a consumer has to
  // parse it a second time.
  out["data"] = event.data;
  out["timestamp"] = event.timestamp;
  return out;
}

common::OrderedJson to_json(const TelemetrySessionSnapshot& snapshot) {
  common::OrderedJson out = common::OrderedJson::object();
  out["sessionId"] = snapshot.session_id;
  out["status"] = snapshot.status;
  out["createdAt"] = snapshot.created_at;
  // Absent values are written as null, so the key is present in every snapshot. The explicit
  // OrderedJson gives both branches of the conditional a common type.
  out["completedAt"] = snapshot.completed_at ? common::OrderedJson(*snapshot.completed_at) : nullptr;
  out["worktreePath"] = snapshot.worktree_path ? common::OrderedJson(*snapshot.worktree_path) : nullptr;
  out["repoPath"] = snapshot.repo_path ? common::OrderedJson(*snapshot.repo_path) : nullptr;
  auto events = common::OrderedJson::array();
  for (const auto& event : snapshot.events) events.push_back(to_json(event));
  out["events"] = std::move(events);
  return out;
}

Status kv_set(TelemetryDb& store, std::string_view session_id, std::string_view key, std::string_view value) {
  return store.kv_set(session_id, key, value);
}

// Three cases stay apart: no row gives an empty optional, a stored empty text gives an empty
// string, and a value that is NULL or not text is an error.
Result<std::optional<std::string>> kv_get(TelemetryDb& store, std::string_view session_id, std::string_view key) {
  return store.with_connection([&](Connection& conn) -> Result<std::optional<std::string>> {
    auto stmt = TRY(conn.prepare("SELECT value FROM session_kv WHERE session_id = ?1 AND key = ?2"));
    TRY(stmt.bind_all(session_id, key));
    if (!TRY(stmt.step())) return std::optional<std::string>();
    return std::optional<std::string>(TRY(stmt.required_text(0)));
  });
}

Result<int64_t> add_message(TelemetryDb& store, std::string_view session_id, std::string_view role,
                            std::string_view content, const std::optional<std::string>& metadata) {
  TRY(store.ensure_session(session_id));
  // The time is taken before the connection is held, so with several threads the row ids and the
  // time stamps need not rise in the same order.
  const int64_t now = store.now_unix_seconds();
  return store.with_connection([&](Connection& conn) -> Result<int64_t> {
    auto stmt = TRY(conn.prepare(
        "INSERT INTO local_messages (session_id, role, content, timestamp, metadata) VALUES (?1, ?2, ?3, ?4, ?5)"));
    TRY(stmt.bind_all(session_id, role, content, now, metadata));
    TRY(stmt.run());
    // Read inside the same hold as the insert: SQLite keeps this id per connection, and another
    // caller's insert would replace it.
    return conn.last_insert_rowid();
  });
}

// Both times are stored as given, even when they run backwards; only the duration is clamped.
// Result and error are independent, and each is stored as NULL when absent.
Result<int64_t> record_tool_call(TelemetryDb& store, std::string_view session_id, std::string_view name,
                                 const std::optional<std::string>& parameters, const std::optional<std::string>& result,
                                 const std::optional<std::string>& error, int64_t started_at, int64_t completed_at) {
  TRY(store.ensure_session(session_id));
  const int64_t duration_ms = tool_call_duration_ms(started_at, completed_at);
  return store.with_connection([&](Connection& conn) -> Result<int64_t> {
    auto stmt = TRY(conn.prepare(
        "INSERT INTO tool_calls (session_id, name, parameters, result, error, started_at, completed_at, duration_ms) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"));
    TRY(stmt.bind_all(session_id, name, parameters, result, error, started_at, completed_at, duration_ms));
    TRY(stmt.run());
    return conn.last_insert_rowid();
  });
}

Status log_event(const app::AppHandle& app, std::string_view session_id, std::string_view event_type,
                 std::string_view data) {
  auto store = app.try_state<TelemetryDb>();
  if (!store) {
    // The set-up registers the store before any thread that logs events starts.
    std::fputs("db::log_event called before the store was managed\n", stderr);
    std::abort();
  }
  TRY(store->ensure_session(session_id));
  // Stamps have a resolution of one second, so events logged close together often share one; the
  // snapshot's second sort key exists for them.
  const int64_t now = store->now_unix_seconds();
  return store->with_connection([&](Connection& conn) -> Status {
    auto stmt = TRY(conn.prepare(
        "INSERT INTO agent_events (session_id, event_type, data, timestamp) VALUES (?1, ?2, ?3, ?4)"));
    TRY(stmt.bind_all(session_id, event_type, data, now));
    TRY(stmt.run());
    return {};
  });
}

Result<std::optional<TelemetrySessionSnapshot>> get_session_snapshot(TelemetryDb& store, std::string_view session_id) {
  // One hold for both reads, so the row and its events belong to the same moment.
  return store.with_connection([&](Connection& conn) -> Result<std::optional<TelemetrySessionSnapshot>> {
    auto row = TRY(conn.prepare(
        "SELECT session_id, status, created_at, completed_at, worktree_path, repo_path FROM session_status "
        "WHERE session_id = ?1"));
    TRY(row.bind_all(session_id));
    // An unknown session is a successful empty answer, not an error, and its events are not looked
    // up.
    if (!TRY(row.step())) return std::optional<TelemetrySessionSnapshot>();
    TelemetrySessionSnapshot snapshot;
    snapshot.session_id = TRY(row.required_text(0));
    snapshot.status = TRY(row.required_text(1));
    snapshot.created_at = TRY(row.required_int64(2));
    // The NULL test must come first, because required_int64 treats NULL as an error and would fail
    // the snapshot of a session without a completion time.
    if (!row.is_null(3)) snapshot.completed_at = TRY(row.required_int64(3));
    snapshot.worktree_path = row.optional_text(4);
    snapshot.repo_path = row.optional_text(5);

    // Sorting by id breaks ties: events 7 and 8, both stamped 50, come out as 7, then 8. A session
    // without events yields an empty list.
    auto events = TRY(conn.prepare(
        "SELECT event_type, data, timestamp FROM agent_events WHERE session_id = ?1 ORDER BY timestamp ASC, id ASC"));
    TRY(events.bind_all(snapshot.session_id));
    // One event with a NULL or wrongly typed column fails the whole snapshot rather than being
    // skipped.
    while (TRY(events.step())) {
      TelemetryEventRow event;
      event.event_type = TRY(events.required_text(0));
      event.data = TRY(events.required_text(1));
      event.timestamp = TRY(events.required_int64(2));
      snapshot.events.push_back(std::move(event));
    }
    return std::optional<TelemetrySessionSnapshot>(std::move(snapshot));
  });
}

Status update_session_status(TelemetryDb& store, std::string_view session_id, std::string_view status) {
  return store.update_session_status(session_id, status);
}

Status save_default_prompt_overrides(TelemetryDb& store, std::string_view prompts_json) {
  return save_settings_document(store, kPromptOverrides, prompts_json);
}

Status save_orchestration_user_templates(TelemetryDb& store, std::string_view templates_json) {
  return save_settings_document(store, kTemplates, templates_json);
}

}  // namespace db
