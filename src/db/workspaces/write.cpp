// Creating, renaming and reconnecting workspaces, each followed by its outbox event; the re-check's
// connect and disconnect.
#include <filesystem>

#include "common/utf8.h"
#include "db/outbox/outbox.h"
#include "db/store_clock.h"
#include "db/workspaces/workspaces.h"

namespace db::workspaces {

using common::Json;

namespace {

// Parameter ?4 fills all three path columns, so they start out equal. On conflict, clearing
// deleted_at revives a tombstoned row, while created_at and the backup settings stay because the
// update list omits them. The sync status follows the stored backup flag: "sync_pending" with
// backup on, else "local_only". base_commit_sha is replaced even by NULL, unlike on reconnect.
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

// An SQL equality never matches NULL, so a workspace without an owner is not renamed by this
// statement. Only name_dirty is raised; metadata_dirty keeps its value, since the folder binding
// did not change.
constexpr std::string_view kRenameWorkspaceSql = R"sql(
UPDATE local_workspaces SET
  name = ?3, updated_at = ?4, local_updated_at = ?5,
  sync_status = CASE WHEN cloud_backup_enabled = 1 THEN 'sync_pending' ELSE 'local_only' END,
  name_dirty = 1, last_local_change_id = ?6
WHERE id = ?1 AND user_id = ?2 AND deleted_at IS NULL
)sql";

// A request without a base commit keeps the stored one, but repo_fingerprint is replaced even by
// NULL. As with the rename, a row without an owner does not match.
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
  // The seconds go into local_updated_at and generated change ids; the text goes into updated_at
  // and, for a new row, created_at.
  int64_t seconds;
  std::string millis_text;
};

// A mutation id from the request is used unchanged, even when empty. Otherwise the id is built
// from its parts: kind "rename", workspace "w1" and second 1700000000 give
// "workspace.rename:w1:1700000000". Callers store it as last_local_change_id and pass the same
// text with the event, which lets a later acknowledgement be matched to the change.
std::string change_id(const std::optional<std::string>& mutation_id, std::string_view kind,
                      std::string_view workspace_id, int64_t seconds) {
  if (mutation_id) return *mutation_id;
  return "workspace." + std::string(kind) + ":" + std::string(workspace_id) + ":" + std::to_string(seconds);
}

// The folder's last component when it is valid UTF-8, else "Untitled workspace".
std::string default_workspace_name(const std::string& canonical_folder) {
  std::string last = std::filesystem::path(canonical_folder).filename().string();
  // "/home/me/app" gives "app", but a bare root or a path ending in a separator has no last
  // component and takes the fallback.
  if (last.empty() || !common::utf8::is_valid(last)) return "Untitled workspace";
  return last;
}

// Keeps the key in the payload with an explicit null when there is no value, rather than dropping
// it.
Json or_null(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// The payload of a workspace event that carries the folder binding.
std::string binding_payload(const LocalWorkspaceRow& row, bool with_name) {
  // folderPath and repoPath both come from local_repo_path, which the create and reconnect
  // statements set together with the other two path columns.
  Json payload = {{"baseCommitSha", or_null(row.base_commit_sha)},
                  {"folderPath", or_null(row.local_repo_path)},
                  {"id", row.id},
                  {"repoPath", or_null(row.local_repo_path)}};
  // Creation sends the name; a reconnect leaves the key out because it does not change the name.
  if (with_name) payload["name"] = row.name;
  return common::to_compact(payload);
}

// The row after a write, read back for the user.
Result<LocalWorkspaceRow> read_back(Tx& tx, std::string_view workspace_id, std::string_view user_id,
                                    std::string_view missing_message) {
  // Reading back picks up what the statement decided itself, such as the sync status or a base
  // commit kept by COALESCE, so the returned row and the payload built from it match the store.
  auto row = TRY(get_local_workspace_for_user(tx, workspace_id, user_id));
  if (!row) return fail(std::string(missing_message));
  return std::move(*row);
}

}  // namespace

// The order matters: the owner check must precede the upsert, whose conflict branch overwrites
// user_id, and the event comes last because its payload is built from the stored row.
Result<LocalWorkspaceRow> local_first_create_workspace(Tx& tx, const LocalWorkspaceMutationRequest& request,
                                                       std::string_view canonical_folder) {
  const std::string folder(canonical_folder);
  const ChangeTime time{tx.now_unix_seconds(), chrono_like_now(tx.clock())};
  const std::string change = change_id(request.mutation_id, "create", request.workspace_id, time.seconds);
  // Only an absent name falls back to the folder; a given one is stored as it is, without
  // trimming.
  const std::string name = request.name ? *request.name : default_workspace_name(folder);

  // Creation may revive a tombstoned workspace or adopt an unowned one, never take another user's
  // workspace.
  {
    // A missing row, a NULL owner and the user's own row all pass. There is no deleted_at filter,
    // so another user's tombstoned workspace is refused too. The braces end the SELECT statement's
    // life before the write.
    auto owner = TRY(tx.conn().prepare("SELECT user_id FROM local_workspaces WHERE id = ?1"));
    TRY(owner.bind_all(request.workspace_id));
    if (TRY(owner.step()) && !owner.is_null(0) && owner.text(0) != request.current_user_id)
      return fail(std::string(kNotFoundForAccount));
  }
  auto upsert = TRY(tx.conn().prepare(kUpsertWorkspaceSql));
  TRY(upsert.bind_all(request.workspace_id, request.current_user_id, name, folder, request.repo_fingerprint,
                      request.base_commit_sha, time.millis_text, time.seconds, change));
  TRY(upsert.run());
  auto row = TRY(read_back(tx, request.workspace_id, request.current_user_id, "Local workspace was not created."));
  TRY(outbox::enqueue_local_sync_event_for_user(tx, row.id, request.current_user_id, "workspace", row.id,
                                                "workspace.create", binding_payload(row, /*with_name=*/true), change));
  return row;
}

Result<LocalWorkspaceRow> local_first_rename_workspace(Tx& tx, std::string_view workspace_id,
                                                       std::string_view current_user_id, std::string_view name) {
  // The trimmed text is what gets checked, stored and sent, so a name of blanks fails before
  // anything is written.
  const std::string trimmed(common::utf8::trim(name));
  if (trimmed.empty()) return fail("Workspace name cannot be empty.");
  const ChangeTime time{tx.now_unix_seconds(), chrono_like_now(tx.clock())};
  const std::string change = change_id(std::nullopt, "rename", workspace_id, time.seconds);
  const std::string user(current_user_id);

  auto update = TRY(tx.conn().prepare(kRenameWorkspaceSql));
  TRY(update.bind_all(workspace_id, current_user_id, trimmed, time.millis_text, time.seconds, change));
  // Unknown, tombstoned, unowned and foreign workspaces all end here with the same message, and no
  // event is queued.
  if (TRY(update.run()) == 0) return fail(std::string(kNotFoundForAccount));
  auto row = TRY(read_back(tx, workspace_id, current_user_id, kNotFoundForAccount));
  // Carries just the id and the new name, so a rename says nothing about the folder binding.
  const std::string payload = common::to_compact(Json{{"id", workspace_id}, {"name", trimmed}});
  TRY(outbox::enqueue_local_sync_event(tx, row.id, user, "workspace", workspace_id, "workspace.update", payload,
                                       change));
  return row;
}

// Changes an existing row only and never inserts or revives one. With "abc" stored as base commit
// and none in the request, the returned row and the event both carry "abc".
Result<LocalWorkspaceRow> local_first_reconnect_workspace(Tx& tx, const LocalWorkspaceMutationRequest& request,
                                                          std::string_view canonical_folder) {
  const std::string folder(canonical_folder);
  const ChangeTime time{tx.now_unix_seconds(), chrono_like_now(tx.clock())};
  const std::string change = change_id(request.mutation_id, "reconnect", request.workspace_id, time.seconds);

  auto update = TRY(tx.conn().prepare(kReconnectWorkspaceSql));
  TRY(update.bind_all(request.workspace_id, request.current_user_id, folder, request.repo_fingerprint,
                      request.base_commit_sha, time.millis_text, time.seconds, change));
  if (TRY(update.run()) == 0) return fail(std::string(kNotFoundForAccount));
  auto row = TRY(read_back(tx, request.workspace_id, request.current_user_id, kNotFoundForAccount));
  TRY(outbox::enqueue_local_sync_event_for_user(tx, row.id, request.current_user_id, "workspace", row.id,
                                                "workspace.update", binding_payload(row, /*with_name=*/false),
                                                change));
  return row;
}

// The changed-row count is not looked at, so an unknown or tombstoned id succeeds without effect.
// There is no owner condition either: the update goes by id alone.
Status connect_workspace_folder(Tx& tx, std::string_view workspace_id, std::string_view canonical_folder) {
  auto stmt = TRY(tx.conn().prepare(
      "UPDATE local_workspaces SET local_repo_path = ?2, folder_path = ?2, repo_path = ?2, "
      "connection_status = 'connected' WHERE id = ?1 AND deleted_at IS NULL"));
  TRY(stmt.bind_all(workspace_id, canonical_folder));
  TRY(stmt.run());
  return {};
}

// Clearing only local_repo_path is what keeps a later reconnection possible: the re-check's
// candidate then falls through to repo_path. As with connecting, an id without a live row is not
// an error.
Status disconnect_workspace_folder(Tx& tx, std::string_view workspace_id) {
  auto stmt = TRY(tx.conn().prepare(
      "UPDATE local_workspaces SET local_repo_path = NULL, connection_status = 'remote_unconnected' "
      "WHERE id = ?1 AND deleted_at IS NULL"));
  TRY(stmt.bind_all(workspace_id));
  TRY(stmt.run());
  return {};
}

}  // namespace db::workspaces
