// Reading workspaces: by id, for a user, the user's listing, and the trusted repository folder.
#include "common/utf8.h"
#include "db/telemetry_db.h"

namespace db {

using sqlite::Connection;

namespace {

// Covers both an unknown id and a row of another user, because the lookup by id and user cannot
// tell them apart.
constexpr std::string_view kNotFoundForAccount = "Workspace not found for active account.";
constexpr std::string_view kNotConnected =
    "This workspace is not connected to a local folder on this machine. Reconnect repository.";
constexpr std::string_view kPathMismatch = "Repo path does not match the trusted local workspace binding.";

// SQLite stores flags as integers, so a nonzero value reads as true. A failed column read is
// passed on as the failure.
Result<bool> read_flag(const sqlite::Statement& stmt, int column) { return TRY(stmt.required_int64(column)) != 0; }

// The stored folder of a connected workspace, or the not-connected failure.
Result<std::string> connected_folder(const std::optional<LocalWorkspaceRow>& row) {
  if (!row) return fail(std::string(kNotFoundForAccount));
  // Both tests are needed: the status alone does not prove that a folder is stored, and a stored
  // folder does not count while the status is anything but "connected".
  if (row->connection_status != "connected" || !row->local_repo_path) return fail(std::string(kNotConnected));
  return *row->local_repo_path;
}

}  // namespace

// Columns are read by position, 0 to 18, so every query passed here must select them in this
// order. That holds for kLocalWorkspaceColumns and for the list written out in
// list_local_workspaces; a column added to one of them must be added to the other and here at the
// same index.
Result<LocalWorkspaceRow> TelemetryDb::local_workspace_row_from_sql(const sqlite::Statement& stmt) {
  LocalWorkspaceRow row;
  row.id = TRY(stmt.required_text(0));
  row.name = TRY(stmt.required_text(1));
  // A row may have no owner, so a null user_id leaves the field at its default instead of failing
  // the read.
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
  // In list_local_workspaces this column is computed for the active account and may be 0 although
  // the stored flag is 1.
  row.cloud_backup_enabled = TRY(read_flag(stmt, 17));
  row.cloud_account_id = stmt.optional_text(18);
  return row;
}

// Runs on a connection the caller already holds. It accepts the user's own row or an unowned one,
// and it does not filter on deleted_at, so a tombstoned row is returned too.
Result<std::optional<LocalWorkspaceRow>> TelemetryDb::select_local_workspace_locked(Connection& conn,
                                                                                    std::string_view workspace_id,
                                                                                    std::string_view user_id) {
  // The sort term is 0 for an owned row and 1 for an unowned one, so an owned row comes first.
  auto stmt = TRY(conn.prepare("SELECT " + std::string(kLocalWorkspaceColumns) +
                               " FROM local_workspaces WHERE id = ?1 AND (user_id = ?2 OR user_id IS NULL)"
                               " ORDER BY user_id IS NULL ASC LIMIT 1"));
  TRY(stmt.bind_all(workspace_id, user_id));
  if (!TRY(stmt.step())) return std::nullopt;
  return TRY(local_workspace_row_from_sql(stmt));
}

Result<std::optional<LocalWorkspaceRow>> TelemetryDb::get_local_workspace_for_user(std::string_view workspace_id,
                                                                                   std::string_view user_id) {
  return with_connection([&](Connection& conn) { return select_local_workspace_locked(conn, workspace_id, user_id); });
}

// Looks at no user at all, so the row may belong to anyone; unlike the lookup for a user, it hides
// tombstoned rows.
Result<std::optional<LocalWorkspaceRow>> TelemetryDb::get_local_workspace_by_id(std::string_view workspace_id) {
  return with_connection([&](Connection& conn) -> Result<std::optional<LocalWorkspaceRow>> {
    auto stmt = TRY(conn.prepare("SELECT " + std::string(kLocalWorkspaceColumns) +
                                 " FROM local_workspaces WHERE id = ?1 AND deleted_at IS NULL"
                                 " ORDER BY user_id IS NULL ASC LIMIT 1"));
    TRY(stmt.bind_all(workspace_id));
    if (!TRY(stmt.step())) return std::nullopt;
    return TRY(local_workspace_row_from_sql(stmt));
  });
}

Result<std::vector<LocalWorkspaceRow>> TelemetryDb::list_local_workspaces(
    std::string_view current_user_id, const std::optional<std::string>& active_cloud_account_id) {
  return with_connection([&](Connection& conn) -> Result<std::vector<LocalWorkspaceRow>> {
    std::optional<std::string_view> account;
    if (active_cloud_account_id) account = *active_cloud_account_id;
    // The repair runs first and on the same connection, so the query below already reads what it
    // changed.
    TRY(repair_legacy_cloud_owned_local_rows_locked(conn, current_user_id, account));
    // A workspace counts as backed up here only when it goes to the active account.
    auto stmt = TRY(conn.prepare(R"sql(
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
    // With no active account ?2 is null, and an SQL comparison with null is not true. The backup
    // flag then reads 0, and cloud rows without a local folder drop out. With account "b" active,
    // a row of account "a" is listed only if it has a local_repo_path, and with flag 0.
    TRY(stmt.bind_all(current_user_id, active_cloud_account_id));
    std::vector<LocalWorkspaceRow> rows;
    while (TRY(stmt.step())) rows.push_back(TRY(local_workspace_row_from_sql(stmt)));
    return rows;
  });
}

// Returns the canonical form of the stored folder. The requested path is only compared with it and
// is never returned, so a caller cannot steer the result to another folder.
Result<std::string> TelemetryDb::resolve_trusted_local_workspace_repo_path(
    std::string_view workspace_id, std::string_view current_user_id,
    const std::optional<std::string>& requested_repo_path) {
  auto read_folder = [&]() -> Result<std::string> {
    auto row = TRY(with_connection(
        [&](Connection& conn) { return select_local_workspace_locked(conn, workspace_id, current_user_id); }));
    return connected_folder(row);
  };
  // git runs outside the store's lock (with the check's own deadline), so a slow repository never
  // stalls other store calls; the binding is read again afterwards and must not have moved.
  const std::string stored = TRY(read_folder());
  const std::string canonical = TRY(canonical_local_repo_path(stored));
  // A missing or blank request makes no claim about the folder, so only the stored binding counts.
  if (requested_repo_path && !common::utf8::trim(*requested_repo_path).empty()) {
    // Both sides are made canonical before the comparison, so two spellings of one folder can
    // match.
    const std::string requested = TRY(canonical_local_repo_path(*requested_repo_path));
    if (requested != canonical) return fail(std::string(kPathMismatch));
  }
  // Compares the stored texts, not the canonical ones. If the workspace was disconnected in
  // between, the second read returns that failure instead of the mismatch.
  if (TRY(read_folder()) != stored) return fail(std::string(kPathMismatch));
  return canonical;
}

}  // namespace db
