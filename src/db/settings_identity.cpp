// Application key-value settings, this installation's identity, and telemetry session rows.
#include "common/ids.h"
#include "common/utf8.h"
#include "db/telemetry_db.h"

namespace db {

using sqlite::Connection;

namespace {

// Tells a missing row, which gives an empty optional, apart from a failed read, which gives an
// error. read_or_create_identifier depends on that difference, because only a missing row may lead
// it to create an id.
Result<std::optional<std::string>> select_app_kv(Connection& conn, std::string_view key) {
  auto stmt = TRY(conn.prepare("SELECT value FROM local_app_kv WHERE key = ?1"));
  TRY(stmt.bind_all(key));
  if (!TRY(stmt.step())) return std::optional<std::string>();
  return std::optional<std::string>(TRY(stmt.required_text(0)));
}

// Reads an identifier kept under key, creating it once with a plain insert (an existing key is a
// constraint failure, never an overwrite).
Result<std::string> read_or_create_identifier(Connection& conn, std::string_view key, int64_t now) {
  // A stored value that cannot be read leaves here as an error, before the insert, so it is never
  // taken for a missing id and replaced by a new one.
  if (auto stored = TRY(select_app_kv(conn, key))) return *stored;
  std::string created = common::new_uuid_v4();
  auto insert = TRY(conn.prepare("INSERT INTO local_app_kv (key, value, created_at, updated_at) VALUES (?1, ?2, ?3, ?3)"));
  TRY(insert.bind_all(key, created, now));
  TRY(insert.run());
  return created;
}

// The match is exact and case-sensitive. These four statuses make update_session_status stamp
// completed_at; any other text leaves the stored time alone.
bool is_closing_status(std::string_view status) {
  return status == "completed" || status == "cancelled" || status == "failed" || status == "error";
}

}  // namespace

common::OrderedJson to_json(const LocalIdentity& identity) {
  common::OrderedJson out = common::OrderedJson::object();
  out["localUserId"] = identity.local_user_id;
  out["localDeviceId"] = identity.local_device_id;
  return out;
}

Result<std::optional<std::string>> TelemetryDb::local_app_kv_get(std::string_view key) {
  return with_connection([&](Connection& conn) { return select_app_kv(conn, key); });
}

Status TelemetryDb::local_app_kv_set(std::string_view key, std::string_view value) {
  const int64_t now = now_unix_seconds();
  return with_connection([&](Connection& conn) -> Status {
    // The conflict branch does not set created_at, so a key written at 100 and again at 250 ends
    // with created_at 100 and updated_at 250.
    auto stmt = TRY(conn.prepare(
        "INSERT INTO local_app_kv (key, value, created_at, updated_at) VALUES (?1, ?2, ?3, ?3) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at"));
    TRY(stmt.bind_all(key, value, now));
    TRY(stmt.run());
    return {};
  });
}

Result<LocalIdentity> TelemetryDb::get_local_identity() {
  const int64_t now = now_unix_seconds();
  // Each step commits by itself: an identifier created before a later failure stays stored.
  return with_connection([&](Connection& conn) -> Result<LocalIdentity> {
    LocalIdentity identity;
    identity.local_user_id = TRY(read_or_create_identifier(conn, "local_user_id", now));
    // Needs the user id from the step above, since that id becomes the new owner. Passing no cloud
    // id selects the branch that is not tied to one former owner.
    TRY(repair_legacy_cloud_owned_local_rows_locked(conn, identity.local_user_id, std::nullopt));
    identity.local_device_id = TRY(local_device_id_locked(conn, now));
    return identity;
  });
}

Result<std::string> TelemetryDb::local_device_id_locked(Connection& conn, int64_t now) {
  return read_or_create_identifier(conn, "device_id", now);
}

// Runs on the caller's connection in two steps whose order matters: workspaces move to the local
// user first, because the event update only matches workspaces that user already owns. Running it
// again moves nothing twice, as moved workspaces fail the user_id <> ?1 test.
Status TelemetryDb::repair_legacy_cloud_owned_local_rows_locked(Connection& conn, std::string_view local_user_id,
                                                                std::optional<std::string_view> cloud_user_id) {
  // Without this check a blank id would be written as the owner of every matching workspace.
  if (common::utf8::trim(local_user_id).empty()) return {};
  // A blank cloud id counts as none given, so it takes the broader branch below instead of
  // searching for a blank owner.
  if (cloud_user_id && common::utf8::trim(*cloud_user_id).empty()) cloud_user_id.reset();

  // Workspaces that an earlier version filed under another (cloud) user id move to the local user;
  // the former owner becomes their cloud account, and their backup is switched on.
  constexpr const char* kCommonSet =
      "UPDATE local_workspaces SET cloud_backup_enabled = 1, "
      "sync_status = CASE WHEN sync_status = 'local_only' THEN 'sync_pending' ELSE sync_status END, ";
  if (cloud_user_id) {
    // SQLite evaluates the right-hand sides against the row as it was before the update, so
    // cloud_account_id receives the former owner. With local user u1 and cloud user c1, a row
    // (user c1, no account) becomes (user u1, account c1). A row already linked to a different
    // account is left out.
    auto stmt = TRY(conn.prepare(std::string(kCommonSet) +
                                 "cloud_account_id = COALESCE(cloud_account_id, user_id), user_id = ?1 "
                                 "WHERE user_id = ?2 AND user_id <> ?1 "
                                 "AND (cloud_account_id IS NULL OR cloud_account_id = ?2)"));
    TRY(stmt.bind_all(local_user_id, *cloud_user_id));
    TRY(stmt.run());
  } else {
    // Takes workspaces of any other owner, but only while no cloud account is recorded; rows
    // without an owner stay untouched.
    auto stmt = TRY(conn.prepare(std::string(kCommonSet) +
                                 "cloud_account_id = user_id, user_id = ?1 "
                                 "WHERE user_id IS NOT NULL AND user_id <> ?1 AND cloud_account_id IS NULL"));
    TRY(stmt.bind_all(local_user_id));
    TRY(stmt.run());
  }

  // Pending outbox events of the local user's backed-up workspaces take the local user and, where
  // missing, the workspace's cloud account.
  auto events = TRY(conn.prepare(
      "UPDATE local_sync_events SET user_id = ?1, "
      "cloud_account_id = COALESCE(cloud_account_id, "
      "(SELECT w.cloud_account_id FROM local_workspaces w WHERE w.id = local_sync_events.workspace_id)) "
      "WHERE status = 'pending' "
      "AND EXISTS (SELECT 1 FROM local_workspaces w WHERE w.id = local_sync_events.workspace_id "
      "AND w.user_id = ?1 AND w.cloud_backup_enabled = 1 AND w.cloud_account_id IS NOT NULL "
      "AND (?2 IS NULL OR w.cloud_account_id = ?2)) "
      "AND (user_id IS NULL OR user_id <> ?1 OR cloud_account_id IS NULL)"));
  // An empty cloud_user_id makes ?2 NULL, which switches off the account filter. An event that
  // already names an account keeps it, because COALESCE only fills a gap.
  TRY(events.bind_all(local_user_id, cloud_user_id));
  TRY(events.run());
  return {};
}

// A new session starts as 'running'; an existing one keeps its status and created_at. An absent
// path keeps the stored one, so this call cannot clear a path to NULL, whereas an empty string is
// a value and does overwrite.
Status TelemetryDb::ensure_session(std::string_view session_id, const std::optional<std::string>& repo_path,
                                   const std::optional<std::string>& worktree_path) {
  const int64_t now = now_unix_seconds();
  return with_connection([&](Connection& conn) -> Status {
    auto stmt = TRY(conn.prepare(
        "INSERT INTO session_status (session_id, status, created_at, repo_path, worktree_path) "
        "VALUES (?1, 'running', ?2, ?3, ?4) ON CONFLICT(session_id) DO UPDATE SET "
        "repo_path = COALESCE(excluded.repo_path, session_status.repo_path), "
        "worktree_path = COALESCE(excluded.worktree_path, session_status.worktree_path)"));
    TRY(stmt.bind_all(session_id, now, repo_path, worktree_path));
    TRY(stmt.run());
    return {};
  });
}

Status TelemetryDb::update_session_status(std::string_view session_id, std::string_view status,
                                          const std::optional<std::string>& repo_path,
                                          const std::optional<std::string>& worktree_path) {
  // The row must exist first: the UPDATE below would match nothing for an unknown session and
  // still succeed.
  TRY(ensure_session(session_id, repo_path, worktree_path));
  // Stays empty for a status that does not close the session, and COALESCE then keeps the old
  // time. A session completed at 100 and set back to 'running' still shows 100; if it then fails
  // at 250, it shows 250.
  std::optional<int64_t> completed_at;
  if (is_closing_status(status)) completed_at = now_unix_seconds();
  return with_connection([&](Connection& conn) -> Status {
    auto stmt = TRY(conn.prepare(
        "UPDATE session_status SET status = ?2, completed_at = COALESCE(?3, completed_at), "
        "repo_path = COALESCE(?4, repo_path), worktree_path = COALESCE(?5, worktree_path) WHERE session_id = ?1"));
    TRY(stmt.bind_all(session_id, status, completed_at, repo_path, worktree_path));
    TRY(stmt.run());
    return {};
  });
}

Status TelemetryDb::kv_set(std::string_view session_id, std::string_view key, std::string_view value) {
  // Writing a value for an unknown session also creates its session_status row as 'running'. The
  // session_kv table has no foreign key, so only this call ensures the row.
  TRY(ensure_session(session_id));
  const int64_t now = now_unix_seconds();
  return with_connection([&](Connection& conn) -> Status {
    auto stmt = TRY(conn.prepare(
        "INSERT INTO session_kv (session_id, key, value, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?4) "
        "ON CONFLICT(session_id, key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at"));
    TRY(stmt.bind_all(session_id, key, value, now));
    TRY(stmt.run());
    return {};
  });
}

}  // namespace db
