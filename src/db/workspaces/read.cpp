// Reading workspaces: by id, for a user, the user's listing, the connected folder, and the rows the
// start-up re-check looks at.
#include "db/workspaces/workspaces.h"

#include "db/row_skips.h"

namespace db::workspaces {

using sqlite::Connection;

namespace {

// SQLite stores flags as integers; any non-zero value reads as true.
Result<bool> read_flag(const sqlite::Statement& stmt, int column) { return TRY(stmt.required_int64(column)) != 0; }

}  // namespace

// Columns are read by position, so kLocalWorkspaceColumns and the SELECT written out in
// list_local_workspaces must both keep this order. Adding or moving a column means changing all
// three together.
Result<LocalWorkspaceRow> read_local_workspace_row(const sqlite::Statement& stmt) {
  LocalWorkspaceRow row;
  row.id = TRY(stmt.required_text(0));
  row.name = TRY(stmt.required_text(1));
  // A NULL owner is legal and leaves user_id as "", so it must not go through the required read.
  if (!stmt.is_null(2)) row.user_id = TRY(stmt.required_text(2));
  row.local_repo_path = stmt.optional_text(3);
  row.folder_path = stmt.optional_text(4);
  row.repo_path = stmt.optional_text(5);
  row.base_commit_sha = stmt.optional_text(6);
  row.connection_status = TRY(stmt.required_text(7));
  row.sync_status = TRY(stmt.required_text(8));
  row.created_at = TRY(stmt.required_text(9));
  row.updated_at = TRY(stmt.required_text(10));
  row.deleted_at = stmt.optional_text(11);
  row.local_updated_at = TRY(stmt.required_int64(12));
  row.server_workspace_id = stmt.optional_text(13);
  row.server_version = stmt.optional_text(14);
  row.name_dirty = TRY(read_flag(stmt, 15));
  row.metadata_dirty = TRY(read_flag(stmt, 16));
  row.cloud_backup_enabled = TRY(read_flag(stmt, 17));
  row.cloud_account_id = stmt.optional_text(18);
  return row;
}

// user_id IS NULL is 0 for an owned row and 1 for an unowned one, so ascending order puts the
// user's own row first. Deleted rows are returned as well, which merge_server_workspace relies on.
Result<std::optional<LocalWorkspaceRow>> get_local_workspace_for_user(ReadTx& tx, std::string_view workspace_id,
                                                                      std::string_view user_id) {
  auto stmt = TRY(tx.conn().prepare("SELECT " + std::string(kLocalWorkspaceColumns) +
                                    " FROM local_workspaces WHERE id = ?1 AND (user_id = ?2 OR user_id IS NULL)"
                                    " ORDER BY user_id IS NULL ASC LIMIT 1"));
  TRY(stmt.bind_all(workspace_id, user_id));
  if (!TRY(stmt.step())) return std::nullopt;
  return TRY(read_local_workspace_row(stmt));
}

// Looks at live rows of any owner, so a caller that needs ownership has to check it separately.
Result<std::optional<LocalWorkspaceRow>> get_local_workspace_by_id(ReadTx& tx, std::string_view workspace_id) {
  auto stmt = TRY(tx.conn().prepare("SELECT " + std::string(kLocalWorkspaceColumns) +
                                    " FROM local_workspaces WHERE id = ?1 AND deleted_at IS NULL"
                                    " ORDER BY user_id IS NULL ASC LIMIT 1"));
  TRY(stmt.bind_all(workspace_id));
  if (!TRY(stmt.step())) return std::nullopt;
  return TRY(read_local_workspace_row(stmt));
}

// Fails only if another user owns the row. An unknown id and an unowned workspace both pass, so
// success does not prove that the workspace exists.
Status check_workspace_owner(ReadTx& tx, std::string_view workspace_id, std::string_view user_id) {
  auto stmt = TRY(tx.conn().prepare(
      "SELECT 1 FROM local_workspaces WHERE id = ?1 AND user_id IS NOT NULL AND user_id != ?2 LIMIT 1"));
  TRY(stmt.bind_all(workspace_id, user_id));
  if (TRY(stmt.step())) return fail(std::string(kNotFoundForAccount));
  return {};
}

Result<std::string> connected_local_workspace_folder(ReadTx& tx, std::string_view workspace_id,
                                                     std::string_view user_id) {
  auto row = TRY(get_local_workspace_for_user(tx, workspace_id, user_id));
  if (!row) return fail(std::string(kNotFoundForAccount));
  // Both conditions are needed: the status alone does not guarantee a path, and the dereference
  // below depends on one.
  if (row->connection_status != "connected" || !row->local_repo_path) return fail(std::string(kNotConnected));
  return *row->local_repo_path;
}

// Takes a writing transaction because the repair runs first; rows it moves to the user then appear
// in this same listing.
Result<std::vector<LocalWorkspaceRow>> list_local_workspaces(Tx& tx, std::string_view current_user_id,
                                                             const std::optional<std::string>& active_cloud_account_id) {
  std::optional<std::string_view> account;
  if (active_cloud_account_id) account = *active_cloud_account_id;
  TRY(repair_legacy_cloud_owned_local_rows(tx, current_user_id, account));
  // A workspace counts as backed up here only when it goes to the active account.
  auto stmt = TRY(tx.conn().prepare(R"sql(
SELECT id, name, user_id, local_repo_path, folder_path, repo_path, base_commit_sha, connection_status,
       sync_status, created_at, updated_at, deleted_at, local_updated_at, server_workspace_id, server_version,
       name_dirty, metadata_dirty,
       CASE WHEN cloud_backup_enabled = 1 AND cloud_account_id = ?2 THEN 1 ELSE 0 END,
       cloud_account_id
FROM local_workspaces
WHERE user_id = ?1 AND deleted_at IS NULL
  AND (local_repo_path IS NOT NULL OR cloud_account_id IS NULL OR cloud_account_id = ?2)
ORDER BY local_updated_at DESC, updated_at DESC
)sql"));
  // With no active account ?2 is NULL and equals nothing, so every workspace is listed as not
  // backed up, and those bound to an account show only if they have a folder. Likewise, a
  // workspace bound to A and listed under B appears with its backup flag 0 if it has a folder, and
  // is left out if not.
  TRY(stmt.bind_all(current_user_id, active_cloud_account_id));
  std::vector<LocalWorkspaceRow> rows;
  // A read result goes to row_or_skip instead of TRY, so a row for which that gives nothing is
  // left out and the listing goes on. A failing step still ends it.
  while (TRY(stmt.step()))
    if (auto row = row_or_skip(tx, "local_workspaces", stmt, 0, read_local_workspace_row(stmt)))
      rows.push_back(std::move(*row));
  return rows;
}

Result<std::vector<WorkspaceFolderCandidate>> list_live_workspace_folder_candidates(ReadTx& tx) {
  auto stmt = TRY(tx.conn().prepare(
      "SELECT id, local_repo_path, repo_path, folder_path FROM local_workspaces WHERE deleted_at IS NULL"));
  std::vector<WorkspaceFolderCandidate> rows;
  while (TRY(stmt.step())) {
    WorkspaceFolderCandidate row{stmt.text(0), std::nullopt};
    // Takes the first path that is set, in SELECT order: NULL, '/r', '/f' gives '/r'. A workspace
    // with none is still returned, with an empty candidate.
    for (int column = 1; column <= 3 && !row.candidate; ++column) row.candidate = stmt.optional_text(column);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace db::workspaces
