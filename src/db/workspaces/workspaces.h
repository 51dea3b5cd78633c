// Workspaces (`local_workspaces`): each bound to a local folder, owned by the local user (or by
// nobody), with the outbox event that each change queues for a backed-up workspace.
//
// The folder of a workspace is always a canonical repository path that the caller has checked
// (git_workspace::canonical_local_repo_path) before its transaction: the store runs no git.
// Every function works inside the caller's store transaction; SQLite failures carry SQLite's text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "db/sqlite.h"
#include "db/tx.h"
#include "db/workspaces/records.h"

namespace db::workspaces {

inline constexpr std::string_view kNotFoundForAccount = "Workspace not found for active account.";
inline constexpr std::string_view kNotConnected =
    "This workspace is not connected to a local folder on this machine. Reconnect repository.";

// The 19 record columns of `local_workspaces`, in record order, for SELECT lists.
inline constexpr std::string_view kLocalWorkspaceColumns =
    "id, name, user_id, local_repo_path, folder_path, repo_path, base_commit_sha, connection_status, "
    "sync_status, created_at, updated_at, deleted_at, local_updated_at, server_workspace_id, server_version, "
    "name_dirty, metadata_dirty, cloud_backup_enabled, cloud_account_id";
// Maps a row selected with kLocalWorkspaceColumns (or an equivalent list); a column of the wrong
// kind fails with the column-type text.
Result<LocalWorkspaceRow> read_local_workspace_row(const sqlite::Statement& stmt);

// ---- Reading ---------------------------------------------------------------------------------

// The workspace with this id owned by the user or by nobody (an owned row first), tombstoned rows
// included.
Result<std::optional<LocalWorkspaceRow>> get_local_workspace_for_user(ReadTx& tx, std::string_view workspace_id,
                                                                      std::string_view user_id);
// The live workspace with this id, whoever owns it.
Result<std::optional<LocalWorkspaceRow>> get_local_workspace_by_id(ReadTx& tx, std::string_view workspace_id);
// Changes to a workspace's rows are refused with kNotFoundForAccount when another user owns the
// workspace; workspaces of nobody, and workspaces not (yet) known here, are open to every user.
Status check_workspace_owner(ReadTx& tx, std::string_view workspace_id, std::string_view user_id);
// The stored folder of a connected workspace of the user (or of nobody). Fails with
// kNotFoundForAccount without such a workspace, kNotConnected when it has no folder here.
Result<std::string> connected_local_workspace_folder(ReadTx& tx, std::string_view workspace_id,
                                                     std::string_view user_id);

// The user's live workspaces that are bound to a folder here, have no cloud account, or belong to
// the active account; newest local change first. Re-homes legacy cloud-owned rows first (a write).
Result<std::vector<LocalWorkspaceRow>> list_local_workspaces(Tx& tx, std::string_view current_user_id,
                                                             const std::optional<std::string>& active_cloud_account_id);

// Moves workspaces and pending outbox events that earlier versions filed under a cloud user id
// onto the local user. With a cloud account (not blank), that account's own workspaces move to the
// local user with their backup on; then the pending events of the local user's backed-up
// workspaces (of that account, when one is given) take the local user and, where missing, the
// workspace's account. A blank local user does nothing, a blank cloud account counts as none.
// Workspaces of other user ids without an account are re-homed once per file, by the migration
// (rehome_foreign_workspaces_without_account), never here: a workspace created later under another
// user id stays that user's.
Status repair_legacy_cloud_owned_local_rows(Tx& tx, std::string_view local_user_id,
                                            std::optional<std::string_view> cloud_user_id);

// A re-homed workspace and the former owner that became its cloud account.
struct RehomedWorkspace {
  std::string id;
  std::string cloud_account_id;
};
// Every workspace owned by another user id than local_user_id and without a cloud account moves to
// the local user, its former owner becoming its account, with its backup on ("local_only" becomes
// "sync_pending"); then the pending events of those workspaces follow (as above). Returns the
// workspaces moved, by id.
Result<std::vector<RehomedWorkspace>> rehome_foreign_workspaces_without_account(Tx& tx,
                                                                                std::string_view local_user_id);

// Records the server's acceptance of a workspace event: "synced", server_ack_at = the time text,
// the server version. The name and metadata dirty flags are cleared when the event covered them
// and the workspace's last local change is that event's change (change_id), or is unknown, or is of
// the other kind (a rename for the metadata, anything but a rename for the name); a missing
// change_id matches no change.
Status acknowledge_workspace_sync(Tx& tx, std::string_view workspace_id, std::string_view server_version,
                                  bool name_acknowledged, bool metadata_acknowledged,
                                  const std::optional<std::string>& change_id);

// ---- Cloud backup and the server's workspaces ------------------------------------------------

// Switches the live workspace of the user on for backup to the account (stored as given): backup
// on, "sync_pending", metadata dirty, both update times, last_local_change_id = change_id. False
// when no such row changed (no workspace, another owner, no owner, tombstoned).
Result<bool> enable_cloud_backup(Tx& tx, std::string_view workspace_id, std::string_view user_id,
                                 std::string_view cloud_account_id, std::string_view change_id);

// One workspace of the cloud account as the server lists it.
struct ServerWorkspace {
  std::string id;
  std::string name;            // "Untitled workspace" when the server gave none
  std::string server_version;  // the server's update time, else the merge's time text
  std::optional<std::string> base_commit_sha;
};
enum class ServerWorkspaceMerge { inserted, updated, skipped_deleted, skipped_other_account };
// Folds one server workspace into `local_workspaces` for the user and account: a new id is inserted
// ("remote_unconnected", "synced", backed up to the account); a known row of the user (or of
// nobody) takes the user, account, backup and server version, and the name unless it was renamed
// here (name_dirty); a tombstoned row, and a row of another account not bound to a folder here,
// are left alone. An id that another user owns here fails with "Cannot merge server workspace
// {name, quoted} with id {id, quoted}: a workspace of another local user has that id."
Result<ServerWorkspaceMerge> merge_server_workspace(Tx& tx, const ServerWorkspace& workspace,
                                                    std::string_view user_id, std::string_view cloud_account_id);

// ---- Writing ---------------------------------------------------------------------------------

// Creates (or revives) a workspace bound to canonical_folder, the checked form of the request's
// folder, and queues "workspace.create". An id that belongs to another user fails with
// kNotFoundForAccount. Without a name the folder's last component names it.
Result<LocalWorkspaceRow> local_first_create_workspace(Tx& tx, const LocalWorkspaceMutationRequest& request,
                                                       std::string_view canonical_folder);
// Renames a live workspace of the user (the name trimmed; "Workspace name cannot be empty.") and
// queues "workspace.update".
Result<LocalWorkspaceRow> local_first_rename_workspace(Tx& tx, std::string_view workspace_id,
                                                       std::string_view current_user_id, std::string_view name);
// Binds a live workspace of the user to canonical_folder and queues "workspace.update".
Result<LocalWorkspaceRow> local_first_reconnect_workspace(Tx& tx, const LocalWorkspaceMutationRequest& request,
                                                          std::string_view canonical_folder);

// ---- The repository-path re-check of every start ---------------------------------------------

// A live workspace and the path the re-check tries: the first present of local_repo_path,
// repo_path, folder_path (an empty text counts as present); none when all are NULL.
struct WorkspaceFolderCandidate {
  std::string id;
  std::optional<std::string> candidate;
};
Result<std::vector<WorkspaceFolderCandidate>> list_live_workspace_folder_candidates(ReadTx& tx);

// Connects the live workspace to canonical_folder (all three path columns), or disconnects it
// (local_repo_path NULL, "remote_unconnected"; repo_path and folder_path kept for a later try).
// Timestamps, sync state and dirty flags are untouched and no outbox event is queued.
Status connect_workspace_folder(Tx& tx, std::string_view workspace_id, std::string_view canonical_folder);
Status disconnect_workspace_folder(Tx& tx, std::string_view workspace_id);

}  // namespace db::workspaces
