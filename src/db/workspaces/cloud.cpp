// Workspaces and the cloud: the re-home of rows earlier versions filed under a cloud user id, the
// backup switch, the server's acknowledgements, and the merge of the server's workspaces.
#include "common/quote.h"
#include "common/utf8.h"
#include "db/store_clock.h"
#include "db/workspaces/workspaces.h"

namespace db::workspaces {

namespace {

// Pending events of the local user's backed-up workspaces (of the account, when one is given) take
// the local user and, where missing, the workspace's account.
constexpr std::string_view kRehomePendingEventsSql = R"sql(
UPDATE local_sync_events SET user_id = ?1,
  cloud_account_id = COALESCE(cloud_account_id,
    (SELECT w.cloud_account_id FROM local_workspaces w WHERE w.id = local_sync_events.workspace_id))
WHERE status = 'pending'
  AND EXISTS (SELECT 1 FROM local_workspaces w WHERE w.id = local_sync_events.workspace_id
              AND w.user_id = ?1 AND w.cloud_backup_enabled = 1 AND w.cloud_account_id IS NOT NULL
              AND (?2 IS NULL OR w.cloud_account_id = ?2))
  AND (user_id IS NULL OR user_id <> ?1 OR cloud_account_id IS NULL)
)sql";

// The account's own workspaces move to the local user with their backup on.
constexpr std::string_view kRehomeAccountWorkspacesSql = R"sql(
UPDATE local_workspaces SET cloud_backup_enabled = 1,
  sync_status = CASE WHEN sync_status = 'local_only' THEN 'sync_pending' ELSE sync_status END,
  cloud_account_id = COALESCE(cloud_account_id, user_id), user_id = ?1
WHERE user_id = ?2 AND user_id <> ?1 AND (cloud_account_id IS NULL OR cloud_account_id = ?2)
)sql";

// SQLite computes every right-hand side from the row as it was, so cloud_account_id receives the
// old user_id although the same statement overwrites it. RETURNING gives the new values: a row of
// user 'c9' moved to local user 'u1' comes back with account 'c9'. Rows without a user, or with an
// account already set, are left alone.
constexpr std::string_view kRehomeForeignWorkspacesSql = R"sql(
UPDATE local_workspaces SET cloud_backup_enabled = 1,
  sync_status = CASE WHEN sync_status = 'local_only' THEN 'sync_pending' ELSE sync_status END,
  cloud_account_id = user_id, user_id = ?1
WHERE user_id IS NOT NULL AND user_id <> ?1 AND cloud_account_id IS NULL
RETURNING id, cloud_account_id
)sql";

// An unowned row is not matched, because user_id = ?2 is not true for NULL. The change id is
// stored so that kAcknowledgeSql can later tell whether an acknowledgement answers the latest
// change.
constexpr std::string_view kEnableBackupSql = R"sql(
UPDATE local_workspaces SET cloud_backup_enabled = 1, cloud_account_id = ?3, sync_status = 'sync_pending',
  metadata_dirty = 1, updated_at = ?4, local_updated_at = ?5, last_local_change_id = ?6
WHERE id = ?1 AND user_id = ?2 AND deleted_at IS NULL
)sql";

// ?1 fills both id and server_workspace_id, and ?5 fills both row timestamps and the
// acknowledgement time. The row starts without a folder and already 'synced', since its content
// has just come from the server.
constexpr std::string_view kInsertServerWorkspaceSql = R"sql(
INSERT INTO local_workspaces (
  id, user_id, name, base_commit_sha, connection_status, sync_status, created_at, updated_at, local_updated_at,
  server_workspace_id, server_ack_at, server_version, cloud_backup_enabled, cloud_account_id)
VALUES (?1, ?2, ?3, ?4, 'remote_unconnected', 'synced', ?5, ?5, ?6, ?1, ?5, ?7, 1, ?8)
)sql";

// A rename not yet acknowledged (name_dirty) keeps the local name and its updated_at, while the
// server version and account are overwritten either way. The COALESCE columns keep the first value
// they were given. An unowned row is claimed by the user here.
constexpr std::string_view kUpdateServerWorkspaceSql = R"sql(
UPDATE local_workspaces SET user_id = ?2,
  name = CASE WHEN name_dirty = 0 THEN ?3 ELSE name END,
  updated_at = CASE WHEN name_dirty = 0 THEN ?4 ELSE updated_at END,
  server_workspace_id = COALESCE(server_workspace_id, ?1),
  server_ack_at = COALESCE(server_ack_at, ?4),
  server_version = ?5, cloud_backup_enabled = 1, cloud_account_id = ?6
WHERE id = ?1 AND (user_id = ?2 OR user_id IS NULL)
)sql";

// A flag is cleared only if no newer local change of its own kind is waiting. The 17 characters
// compared are the length of 'workspace.rename:'. If 'workspace.rename:2' is the last change when
// the acknowledgement of 'workspace.rename:1' arrives, name_dirty stays set, while metadata_dirty
// may be cleared because the waiting change is a rename. A null ?6 equals nothing, so the other
// two conditions decide.
constexpr std::string_view kAcknowledgeSql = R"sql(
UPDATE local_workspaces SET sync_status = 'synced', server_ack_at = ?2, server_version = ?3,
  name_dirty = CASE WHEN ?4 AND (last_local_change_id = ?6 OR last_local_change_id IS NULL
                                 OR substr(last_local_change_id, 1, 17) <> 'workspace.rename:')
               THEN 0 ELSE name_dirty END,
  metadata_dirty = CASE WHEN ?5 AND (last_local_change_id = ?6 OR last_local_change_id IS NULL
                                     OR substr(last_local_change_id, 1, 17) = 'workspace.rename:')
                   THEN 0 ELSE metadata_dirty END
WHERE id = ?1
)sql";

// An empty cloud_account is bound as NULL, which the SQL reads as "any account". The workspaces
// must be moved first: the SQL only accepts events whose workspace already belongs to the local
// user with backup on.
Status rehome_pending_events(Tx& tx, std::string_view local_user_id, std::optional<std::string_view> cloud_account) {
  auto events = TRY(tx.conn().prepare(kRehomePendingEventsSql));
  TRY(events.bind_all(local_user_id, cloud_account));
  TRY(events.run());
  return {};
}

}  // namespace

Status repair_legacy_cloud_owned_local_rows(Tx& tx, std::string_view local_user_id,
                                            std::optional<std::string_view> cloud_user_id) {
  // A blank local id does nothing, as going on would file rows under a user with no name.
  if (common::utf8::trim(local_user_id).empty()) return {};
  // A blank cloud id counts as none; otherwise it would be bound as an account to match and no
  // longer mean "any account".
  if (cloud_user_id && common::utf8::trim(*cloud_user_id).empty()) cloud_user_id.reset();
  if (cloud_user_id) {
    auto stmt = TRY(tx.conn().prepare(kRehomeAccountWorkspacesSql));
    TRY(stmt.bind_all(local_user_id, *cloud_user_id));
    TRY(stmt.run());
  }
  return rehome_pending_events(tx, local_user_id, cloud_user_id);
}

// Each returned pair is the workspace id and its new account, which is the user id the row had
// before. An empty result still leads to the events pass.
Result<std::vector<RehomedWorkspace>> rehome_foreign_workspaces_without_account(Tx& tx,
                                                                                std::string_view local_user_id) {
  // The inner block destroys the statement before the events update runs on the same connection.
  std::vector<RehomedWorkspace> moved;
  {
    auto stmt = TRY(tx.conn().prepare(kRehomeForeignWorkspacesSql));
    TRY(stmt.bind_all(local_user_id));
    while (TRY(stmt.step())) moved.push_back({TRY(stmt.required_text(0)), TRY(stmt.required_text(1))});
  }
  TRY(rehome_pending_events(tx, local_user_id, std::nullopt));
  return moved;
}

// Returns false when no row matched: the id is unknown, the workspace is deleted, or it is not
// owned by this user. Calling it for a workspace already backed up returns true and marks it dirty
// and pending again.
Result<bool> enable_cloud_backup(Tx& tx, std::string_view workspace_id, std::string_view user_id,
                                 std::string_view cloud_account_id, std::string_view change_id) {
  auto stmt = TRY(tx.conn().prepare(kEnableBackupSql));
  TRY(stmt.bind_all(workspace_id, user_id, cloud_account_id, chrono_like_now(tx.clock()), tx.now_unix_seconds(),
                    change_id));
  return TRY(stmt.run()) > 0;
}

// The row count is dropped, so acknowledging an id with no row succeeds without effect.
Status acknowledge_workspace_sync(Tx& tx, std::string_view workspace_id, std::string_view server_version,
                                  bool name_acknowledged, bool metadata_acknowledged,
                                  const std::optional<std::string>& change_id) {
  auto stmt = TRY(tx.conn().cached(kAcknowledgeSql));
  TRY(stmt->bind_all(workspace_id, chrono_like_now(tx.clock()), server_version, name_acknowledged,
                     metadata_acknowledged, change_id));
  TRY(stmt->run());
  return {};
}

Result<ServerWorkspaceMerge> merge_server_workspace(Tx& tx, const ServerWorkspace& workspace,
                                                    std::string_view user_id, std::string_view cloud_account_id) {
  const std::string now_text = chrono_like_now(tx.clock());
  // This lookup also finds deleted and unowned rows. That is what makes the skipped_deleted answer
  // below possible and keeps a deleted workspace from being inserted again.
  auto existing = TRY(get_local_workspace_for_user(tx, workspace.id, user_id));
  if (!existing) {
    // The id is taken by a workspace of another user here: say so, rather than the insert's
    // uniqueness failure (the caller's transaction undoes the whole merge).
    auto taken = TRY(tx.conn().cached("SELECT 1 FROM local_workspaces WHERE id = ?1"));
    TRY(taken->bind_all(workspace.id));
    if (TRY(taken->step()))
      return fail("Cannot merge server workspace " + common::quote_for_message(workspace.name) + " with id " +
                  common::quote_for_message(workspace.id) + ": a workspace of another local user has that id.");
    auto insert = TRY(tx.conn().cached(kInsertServerWorkspaceSql));
    TRY(insert->bind_all(workspace.id, user_id, workspace.name, workspace.base_commit_sha, now_text,
                         tx.now_unix_seconds(), workspace.server_version, cloud_account_id));
    TRY(insert->run());
    return ServerWorkspaceMerge::inserted;
  }
  // A workspace deleted here stays deleted; one bound to another account is that account's unless
  // it is connected to a folder on this machine.
  if (existing->deleted_at) return ServerWorkspaceMerge::skipped_deleted;
  // For a row bound to account A and a merge for account B: without a folder it is skipped, with a
  // folder it goes on and the update binds it to B. A row with no account yet is bound to B too.
  if (existing->cloud_account_id && *existing->cloud_account_id != cloud_account_id && !existing->local_repo_path)
    return ServerWorkspaceMerge::skipped_other_account;
  // The update's WHERE accepts the same owners as the lookup above, so the row just found is the
  // one changed.
  auto update = TRY(tx.conn().cached(kUpdateServerWorkspaceSql));
  TRY(update->bind_all(workspace.id, user_id, workspace.name, now_text, workspace.server_version, cloud_account_id));
  TRY(update->run());
  return ServerWorkspaceMerge::updated;
}

}  // namespace db::workspaces
