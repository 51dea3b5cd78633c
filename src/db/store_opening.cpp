/*
 * Loads the live workspaces into memory, then puts each one's candidate path through the
 * TelemetryDb path check and writes the row back with one of two prepared updates. Collecting the
 * rows first means the SELECT has run to its end before the table it reads is changed.
 */
#include "db/store_opening.h"

#include <optional>
#include <string>
#include <vector>

#include "db/telemetry_db.h"

namespace db {
namespace {

struct WorkspacePaths {
  std::string id;
  std::optional<std::string> candidate;  // first present of local_repo_path, repo_path, folder_path
};

Result<std::vector<WorkspacePaths>> read_live_workspace_paths(sqlite::Connection& conn) {
  auto stmt = TRY(conn.prepare(
      "SELECT id, local_repo_path, repo_path, folder_path FROM local_workspaces WHERE deleted_at IS NULL"));
  std::vector<WorkspacePaths> rows;
  while (TRY(stmt.step())) {
    WorkspacePaths row{stmt.text(0), std::nullopt};
    // Stops at the first column that is present, so a path that later fails the check is not
    // replaced by the next column's.
    for (int column = 1; column <= 3 && !row.candidate; ++column) row.candidate = stmt.optional_text(column);
    rows.push_back(std::move(row));
  }
  return rows;
}

Status recheck(sqlite::Connection& conn) {
  const auto rows = TRY(read_live_workspace_paths(conn));
  auto connect = TRY(conn.prepare(
      "UPDATE local_workspaces SET local_repo_path = ?2, folder_path = ?2, repo_path = ?2, "
      "connection_status = 'connected' WHERE id = ?1 AND deleted_at IS NULL"));
  auto disconnect = TRY(conn.prepare(
      "UPDATE local_workspaces SET local_repo_path = NULL, connection_status = 'remote_unconnected' "
      "WHERE id = ?1 AND deleted_at IS NULL"));
  for (const auto& row : rows) {
    // Starts as an error so that a row without a candidate takes the disconnect branch.
    Result<std::string> canonical = fail("no path");
    if (row.candidate) canonical = TelemetryDb::canonical_local_repo_path(*row.candidate);
    auto& update = canonical ? connect : disconnect;
    // SQLite refuses new bindings on a statement that has run and was not reset.
    TRY(update.reset());
    if (canonical)
      TRY(update.bind_all(row.id, *canonical));
    else
      TRY(update.bind_all(row.id));
    TRY(update.run());
  }
  return {};
}

}  // namespace

void recheck_workspace_repo_paths(sqlite::Connection& conn) { (void)recheck(conn); }

}  // namespace db
