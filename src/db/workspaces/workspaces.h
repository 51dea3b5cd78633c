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
// onto the local user. A blank local user does nothing, a blank cloud user counts as none.
Status repair_legacy_cloud_owned_local_rows(Tx& tx, std::string_view local_user_id,
                                            std::optional<std::string_view> cloud_user_id);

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
