// Session telemetry rows: status, key-values, messages, tool calls and events.
#include "db/telemetry/telemetry.h"

#include "common/quote.h"
#include "db/row_skips.h"
#include "db/saturating.h"

namespace db::telemetry {
namespace {

// The statuses that make update_session_status stamp completed_at. The match is exact and
// case-sensitive.
bool is_closing_status(std::string_view status) {
  return status == "completed" || status == "cancelled" || status == "failed" || status == "error";
}

// Works from whole seconds: 100 to 103 gives 3000, and an end before its start, such as 103 to
// 100, gives 0. The saturating steps keep extreme inputs from overflowing.
int64_t tool_call_duration_ms(int64_t started_at, int64_t completed_at) {
  int64_t seconds = common::saturating_sub<int64_t>(completed_at, started_at);
  if (seconds < 0) seconds = 0;
  return saturating_mul(seconds, 1000);
}

// A session_status row selected as session_id, status, created_at, completed_at, worktree_path,
// repo_path.
Result<TelemetrySessionSnapshot> read_session_columns(const sqlite::Statement& row) {
  TelemetrySessionSnapshot session;
  session.session_id = TRY(row.required_text(0));
  session.status = TRY(row.required_text(1));
  session.created_at = TRY(row.required_int64(2));
  // NULL leaves the field unset, while a value of another wrong type fails the read. The two paths
  // below are read leniently instead.
  if (!row.is_null(3)) session.completed_at = TRY(row.required_int64(3));
  session.worktree_path = row.optional_text(4);
  session.repo_path = row.optional_text(5);
  return session;
}

}  // namespace

// Inserts the session as 'running', or fills in paths on the row already there, whose status and
// created_at stay as they were. A null argument never erases a stored path: with repo_path "/a"
// stored, a call that brings only a worktree path keeps "/a". The functions here that write call
// it first, so their rows have a session to refer to.
Status ensure_session(Tx& tx, std::string_view session_id, const std::optional<std::string>& repo_path,
                      const std::optional<std::string>& worktree_path) {
  auto stmt = TRY(tx.conn().cached(
      "INSERT INTO session_status (session_id, status, created_at, repo_path, worktree_path) "
      "VALUES (?1, 'running', ?2, ?3, ?4) ON CONFLICT(session_id) DO UPDATE SET "
      "repo_path = COALESCE(excluded.repo_path, session_status.repo_path), "
      "worktree_path = COALESCE(excluded.worktree_path, session_status.worktree_path) "
      // Without paths the update would change nothing but still rewrite the row (a log page per
      // commit of every logged event).
      "WHERE excluded.repo_path IS NOT NULL OR excluded.worktree_path IS NOT NULL"));
  TRY(stmt->bind_all(session_id, tx.now_unix_seconds(), repo_path, worktree_path));
  TRY(stmt->run());
  return {};
}

// The query selects a constant because only the presence of a row matters: step() is true when
// there is one.
Result<bool> session_exists(ReadTx& tx, std::string_view session_id) {
  auto stmt = TRY(tx.conn().prepare("SELECT 1 FROM session_status WHERE session_id = ?1"));
  TRY(stmt.bind_all(session_id));
  return stmt.step();
}

// An unknown id is created by ensure_session first, so the UPDATE has a row to change.
Status update_session_status(Tx& tx, std::string_view session_id, std::string_view status,
                             const std::optional<std::string>& repo_path,
                             const std::optional<std::string>& worktree_path) {
  TRY(ensure_session(tx, session_id, repo_path, worktree_path));
  // Stays empty for a status that does not close the session, and COALESCE then keeps the stored
  // completed_at. A further closing status replaces it with the newer time.
  std::optional<int64_t> completed_at;
  if (is_closing_status(status)) completed_at = tx.now_unix_seconds();
  auto stmt = TRY(tx.conn().prepare(
      "UPDATE session_status SET status = ?2, completed_at = COALESCE(?3, completed_at), "
      "repo_path = COALESCE(?4, repo_path), worktree_path = COALESCE(?5, worktree_path) WHERE session_id = ?1"));
  TRY(stmt.bind_all(session_id, status, completed_at, repo_path, worktree_path));
  TRY(stmt.run());
  return {};
}

// On insert, ?4 fills both time columns. On a repeated key only value and updated_at change, so
// created_at keeps the time of the first write.
Status kv_set(Tx& tx, std::string_view session_id, std::string_view key, std::string_view value) {
  TRY(ensure_session(tx, session_id));
  auto stmt = TRY(tx.conn().prepare(
      "INSERT INTO session_kv (session_id, key, value, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?4) "
      "ON CONFLICT(session_id, key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at"));
  TRY(stmt.bind_all(session_id, key, value, tx.now_unix_seconds()));
  TRY(stmt.run());
  return {};
}

Result<std::optional<std::string>> kv_get(ReadTx& tx, std::string_view session_id, std::string_view key) {
  auto stmt = TRY(tx.conn().prepare("SELECT value FROM session_kv WHERE session_id = ?1 AND key = ?2"));
  TRY(stmt.bind_all(session_id, key));
  // A missing key returns here, ahead of row_or_skip, so it does not count as a skipped row.
  if (!TRY(stmt.step())) return std::optional<std::string>();
  // An unreadable value reads as absent.
  return row_or_skip(tx, "session_kv", std::string(session_id) + " " + common::debug_quote(key), stmt.required_text(0));
}

Result<int64_t> add_message(Tx& tx, std::string_view session_id, std::string_view role, std::string_view content,
                            const std::optional<std::string>& metadata) {
  TRY(ensure_session(tx, session_id));
  auto stmt = TRY(tx.conn().prepare(
      "INSERT INTO local_messages (session_id, role, content, timestamp, metadata) VALUES (?1, ?2, ?3, ?4, ?5)"));
  TRY(stmt.bind_all(session_id, role, content, tx.now_unix_seconds(), metadata));
  TRY(stmt.run());
  // SQLite keeps this id per connection for the latest insert, so no other insert may come between
  // run() and this call.
  return tx.conn().last_insert_rowid();
}

// Writes the finished call as a single row with both of its times. Result and error are stored as
// given; neither is required, and having both is not rejected.
Result<int64_t> record_tool_call(Tx& tx, std::string_view session_id, std::string_view name,
                                 const std::optional<std::string>& parameters, const std::optional<std::string>& result,
                                 const std::optional<std::string>& error, int64_t started_at, int64_t completed_at) {
  TRY(ensure_session(tx, session_id));
  const int64_t duration_ms = tool_call_duration_ms(started_at, completed_at);
  auto stmt = TRY(tx.conn().prepare(
      "INSERT INTO tool_calls (session_id, name, parameters, result, error, started_at, completed_at, duration_ms) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"));
  TRY(stmt.bind_all(session_id, name, parameters, result, error, started_at, completed_at, duration_ms));
  TRY(stmt.run());
  return tx.conn().last_insert_rowid();
}

Status log_event(Tx& tx, std::string_view session_id, std::string_view event_type, std::string_view data) {
  // The span points at the local parameter, which lives until log_events returns.
  return log_events(tx, session_id, event_type, std::span(&data, 1));
}

Status log_events(Tx& tx, std::string_view session_id, std::string_view event_type,
                  std::span<const std::string_view> data) {
  // Runs once per batch, and also when data is empty, so an empty batch still creates the session.
  TRY(ensure_session(tx, session_id));
  auto stmt = TRY(tx.conn().cached(
      "INSERT INTO agent_events (session_id, event_type, data, timestamp) VALUES (?1, ?2, ?3, ?4)"));
  // One time is taken for the whole batch, so its events share a timestamp and readers need the id
  // to order them.
  const int64_t now = tx.now_unix_seconds();
  for (std::string_view one : data) {
    TRY(stmt->bind_all(session_id, event_type, one, now));
    TRY(stmt->run());
    // Lets the next round bind again, and leaves the cached statement reset for its next user.
    TRY(stmt->reset());
  }
  return {};
}

// EXISTS yields each session once and tests only that the key is present, not its value. The
// snapshots come back without events, and one unreadable row fails the whole list.
Result<std::vector<TelemetrySessionSnapshot>> list_sessions_with_key(ReadTx& tx, std::string_view status,
                                                                     std::string_view key) {
  auto rows = TRY(tx.conn().prepare(
      "SELECT s.session_id, s.status, s.created_at, s.completed_at, s.worktree_path, s.repo_path FROM session_status s "
      "WHERE s.status = ?1 AND EXISTS (SELECT 1 FROM session_kv k WHERE k.session_id = s.session_id AND k.key = ?2) "
      "ORDER BY s.created_at, s.session_id"));
  TRY(rows.bind_all(status, key));
  std::vector<TelemetrySessionSnapshot> out;
  while (TRY(rows.step())) out.push_back(TRY(read_session_columns(rows)));
  return out;
}

// Both queries run in the caller's read transaction, so the session and its events come from the
// same committed state. An unknown id gives an empty optional, not an error.
Result<std::optional<TelemetrySessionSnapshot>> get_session_snapshot(ReadTx& tx, std::string_view session_id) {
  sqlite::Connection& conn = tx.conn();
  auto row = TRY(conn.prepare(
      "SELECT session_id, status, created_at, completed_at, worktree_path, repo_path FROM session_status "
      "WHERE session_id = ?1"));
  TRY(row.bind_all(session_id));
  if (!TRY(row.step())) return std::optional<TelemetrySessionSnapshot>();
  TelemetrySessionSnapshot snapshot = TRY(read_session_columns(row));

  auto events = TRY(conn.prepare(
      "SELECT event_type, data, timestamp FROM agent_events WHERE session_id = ?1 ORDER BY timestamp ASC, id ASC"));
  TRY(events.bind_all(snapshot.session_id));
  // An event with an unreadable column fails the whole snapshot, unlike kv_get, which treats an
  // unreadable value as absent.
  while (TRY(events.step())) {
    TelemetryEventRow event;
    event.event_type = TRY(events.required_text(0));
    event.data = TRY(events.required_text(1));
    event.timestamp = TRY(events.required_int64(2));
    snapshot.events.push_back(std::move(event));
  }
  return std::optional<TelemetrySessionSnapshot>(std::move(snapshot));
}

}  // namespace db::telemetry
