// Creating, renaming and reconnecting workspaces, each followed by its outbox event.
#include <filesystem>

#include "common/utf8.h"
#include "db/store_clock.h"
#include "db/telemetry_db.h"

namespace db {

using common::Json;
using sqlite::Connection;

namespace {

constexpr std::string_view kNotFoundForAccount = "Workspace not found for active account.";

// One path, ?4, fills folder_path, repo_path and local_repo_path, so the three agree after a
// write. On conflict created_at is not in the list and keeps its first value, deleted_at is
// cleared, and user_id is overwritten without a check, so the caller must test the owner first. A
// new row starts as 'local_only'; an existing one becomes 'sync_pending' when its backup is on.
constexpr std::string_view kUpsertWorkspaceSql = R"sql(
INSERT INTO local_workspaces (
  id, user_id, name, folder_path, repo_path, local_repo_path, repo_fingerprint, base_commit_sha,
  connection_status, sync_status, created_at, updated_at, local_updated_at, last_local_change_id, metadata_dirty)
VALUES (?1, ?2, ?3, ?4, ?4, ?4, ?5, ?6, 'connected', 'local_only', ?7, ?7, ?8, ?9, 1)
ON CONFLICT(id) DO UPDATE SET
  user_id = excluded.user_id,
  name = excluded.name,
  folder_path = excluded.folder_path,
  repo_path = excluded.repo_path,
  local_repo_path = excluded.local_repo_path,
  repo_fingerprint = excluded.repo_fingerprint,
  base_commit_sha = excluded.base_commit_sha,
  connection_status = 'connected',
  sync_status = CASE WHEN local_workspaces.cloud_backup_enabled = 1 THEN 'sync_pending' ELSE 'local_only' END,
  updated_at = excluded.updated_at,
  local_updated_at = excluded.local_updated_at,
  deleted_at = NULL,
  last_local_change_id = excluded.last_local_change_id,
  metadata_dirty = 1
)sql";

// Matches only a live row owned by the user, not an unowned one. It marks name_dirty and leaves
// metadata_dirty alone, as the folder binding does not change.
constexpr std::string_view kRenameWorkspaceSql = R"sql(
UPDATE local_workspaces SET
  name = ?3, updated_at = ?4, local_updated_at = ?5,
  sync_status = CASE WHEN cloud_backup_enabled = 1 THEN 'sync_pending' ELSE 'local_only' END,
  name_dirty = 1, last_local_change_id = ?6
WHERE id = ?1 AND user_id = ?2 AND deleted_at IS NULL
)sql";

// COALESCE keeps the stored commit when the request brings none, while the fingerprint is replaced
// either way. The name and name_dirty stay untouched.
constexpr std::string_view kReconnectWorkspaceSql = R"sql(
UPDATE local_workspaces SET
  folder_path = ?3, repo_path = ?3, local_repo_path = ?3, repo_fingerprint = ?4,
  base_commit_sha = COALESCE(?5, base_commit_sha), connection_status = 'connected',
  sync_status = CASE WHEN cloud_backup_enabled = 1 THEN 'sync_pending' ELSE 'local_only' END,
  updated_at = ?6, local_updated_at = ?7, metadata_dirty = 1, last_local_change_id = ?8
WHERE id = ?1 AND user_id = ?2 AND deleted_at IS NULL
)sql";

// The two stamps of a workspace change: whole seconds, then the millisecond-shaped text.
struct ChangeTime {
  // Goes into local_updated_at, the first sort key of the workspace listing.
  int64_t seconds;
  // Goes into updated_at and, for a new row, created_at.
  std::string millis_text;
};

// The caller's mutation id wins and is used unchanged. Otherwise the id is built from the change:
// a rename of "w1" at second 1700000000 gives "workspace.rename:w1:1700000000". The same id is
// stored in the row and passed to the outbox event, which ties the two together.
std::string change_id(const std::optional<std::string>& mutation_id, std::string_view kind,
                      std::string_view workspace_id, int64_t seconds) {
  if (mutation_id) return *mutation_id;
  return "workspace." + std::string(kind) + ":" + std::string(workspace_id) + ":" + std::to_string(seconds);
}

// Create and reconnect call this before they take the connection, so the check of the folder does
// not hold up other store calls.
Result<std::string> required_repo_path(const LocalWorkspaceMutationRequest& request) {
  if (!request.local_repo_path) return fail("Local repo path is required.");
  return TelemetryDb::canonical_local_repo_path(*request.local_repo_path);
}

// The folder's last component when it is valid UTF-8, else "Untitled workspace".
std::string default_workspace_name(const std::string& canonical_folder) {
  // "/home/a/repo" gives "repo", while the root "/" has no last component and gives an empty
  // string.
  std::string last = std::filesystem::path(canonical_folder).filename().string();
  // The name also goes into the event's JSON, which must be UTF-8, while a folder name on disk may
  // hold arbitrary bytes.
  if (last.empty() || !common::utf8::is_valid(last)) return "Untitled workspace";
  return last;
}

// Keeps the key in the payload with a null value instead of leaving it out.
Json or_null(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// The payload of a workspace event that carries the folder binding.
std::string binding_payload(const LocalWorkspaceRow& row, bool with_name) {
  // folderPath and repoPath both come from local_repo_path, since create and reconnect write the
  // same folder to all three columns.
  Json payload = {{"baseCommitSha", or_null(row.base_commit_sha)},
                  {"folderPath", or_null(row.local_repo_path)},
                  {"id", row.id},
                  {"repoPath", or_null(row.local_repo_path)}};
  if (with_name) payload["name"] = row.name;
  return common::to_compact(payload);
}

// The row after a write, read back for the user.
Result<LocalWorkspaceRow> read_back(Connection& conn, std::string_view workspace_id, std::string_view user_id,
                                    std::string_view missing_message) {
  // Must run in the same with_connection call as the write, so the row returned is the one just
  // written.
  auto row = TRY(TelemetryDb::select_local_workspace_locked(conn, workspace_id, user_id));
  if (!row) return fail(std::string(missing_message));
  return std::move(*row);
}

}  // namespace

// The folder is checked first; the owner test, the upsert and the read-back then share one
// with_connection call, and the event is queued in a separate step after it.
Result<LocalWorkspaceRow> TelemetryDb::local_first_create_workspace(const LocalWorkspaceMutationRequest& request) {
  const std::string folder = TRY(required_repo_path(request));
  const ChangeTime time{now_unix_seconds(), chrono_like_now(clock())};
  const std::string change = change_id(request.mutation_id, "create", request.workspace_id, time.seconds);
  // The folder's name is used only when the request has no name at all.
  const std::string name = request.name ? *request.name : default_workspace_name(folder);

  auto row = TRY(with_connection([&](Connection& conn) -> Result<LocalWorkspaceRow> {
    // Creation may revive a tombstoned workspace or adopt an unowned one, never take another
    // user's workspace.
    auto owner = TRY(conn.prepare("SELECT user_id FROM local_workspaces WHERE id = ?1"));
    TRY(owner.bind_all(request.workspace_id));
    // No row, a null owner and the user's own row all pass; only a different owner is refused.
    // This must come before the upsert, which would otherwise hand the row to the current user.
    if (TRY(owner.step()) && !owner.is_null(0) && owner.text(0) != request.current_user_id)
      return fail(std::string(kNotFoundForAccount));

    auto upsert = TRY(conn.prepare(kUpsertWorkspaceSql));
    TRY(upsert.bind_all(request.workspace_id, request.current_user_id, name, folder, request.repo_fingerprint,
                        request.base_commit_sha, time.millis_text, time.seconds, change));
    TRY(upsert.run());
    return read_back(conn, request.workspace_id, request.current_user_id, "Local workspace was not created.");
  }));
  // Built from the row as read back, so the event carries the stored values rather than those of
  // the request.
  TRY(enqueue_local_sync_event_for_user(row.id, request.current_user_id, "workspace", row.id, "workspace.create",
                                        binding_payload(row, /*with_name=*/true), change));
  return row;
}

// Unlike create and reconnect, this does the update, the read-back and the event in one
// transaction, so the new name and its event are committed together.
Result<LocalWorkspaceRow> TelemetryDb::local_first_rename_workspace(std::string_view workspace_id,
                                                                    std::string_view current_user_id,
                                                                    std::string_view name) {
  const std::string trimmed(common::utf8::trim(name));
  // Tested after trimming, so a name of spaces alone is refused too.
  if (trimmed.empty()) return fail("Workspace name cannot be empty.");
  const ChangeTime time{now_unix_seconds(), chrono_like_now(clock())};
  const std::string change = change_id(std::nullopt, "rename", workspace_id, time.seconds);
  const std::string user(current_user_id);

  return with_connection([&](Connection& conn) -> Result<LocalWorkspaceRow> {
    // A deferred transaction takes no write lock until its first write, which here is the update.
    auto tx = TRY(sqlite::Transaction::begin(conn, "BEGIN DEFERRED"));
    auto update = TRY(conn.prepare(kRenameWorkspaceSql));
    TRY(update.bind_all(workspace_id, current_user_id, trimmed, time.millis_text, time.seconds, change));
    // Zero changed rows means the id is unknown, deleted, unowned or owned by another user; all
    // four get the same message.
    if (TRY(update.run()) == 0) return fail(std::string(kNotFoundForAccount));
    auto row = TRY(read_back(conn, workspace_id, current_user_id, kNotFoundForAccount));
    const std::string payload = common::to_compact(Json{{"id", workspace_id}, {"name", trimmed}});
    // Uses the same connection and so joins the open transaction; it also gets the time and change
    // id written to the row.
    TRY(enqueue_local_sync_event_locked(conn, time.seconds, row.id, user, "workspace", workspace_id,
                                        "workspace.update", payload, change));
    // Comes last, so a failed read-back or enqueue returns before anything is committed.
    TRY(tx.commit());
    return row;
  });
}

// Binds an existing workspace to a folder; it never creates, revives or adopts a row.
Result<LocalWorkspaceRow> TelemetryDb::local_first_reconnect_workspace(const LocalWorkspaceMutationRequest& request) {
  const std::string folder = TRY(required_repo_path(request));
  const ChangeTime time{now_unix_seconds(), chrono_like_now(clock())};
  const std::string change = change_id(request.mutation_id, "reconnect", request.workspace_id, time.seconds);

  auto row = TRY(with_connection([&](Connection& conn) -> Result<LocalWorkspaceRow> {
    auto update = TRY(conn.prepare(kReconnectWorkspaceSql));
    TRY(update.bind_all(request.workspace_id, request.current_user_id, folder, request.repo_fingerprint,
                        request.base_commit_sha, time.millis_text, time.seconds, change));
    // The count has to be checked here, because read_back would also find a deleted or unowned row
    // that the update skipped.
    if (TRY(update.run()) == 0) return fail(std::string(kNotFoundForAccount));
    return read_back(conn, request.workspace_id, request.current_user_id, kNotFoundForAccount);
  }));
  // The name is left out, as a reconnect does not change it.
  TRY(enqueue_local_sync_event_for_user(row.id, request.current_user_id, "workspace", row.id, "workspace.update",
                                        binding_payload(row, /*with_name=*/false), change));
  return row;
}

}  // namespace db
