/*
 * Builds the key text of an unreadable row and logs its skip, using a mutex-guarded set to silence
 * repeats.
 */
#include "db/row_skips.h"

#include "common/quote.h"

namespace db {

void RowSkips::skipped(std::string_view table, std::string_view key, std::string_view error) {
  {
    std::lock_guard lock(mutex_);
    // The newline keeps pairs apart: "a" with "bc" and "ab" with "c" give different ids.
    std::string id = std::string(table) + "\n" + std::string(key);
    if (logged_.contains(id)) return;
    if (logged_.size() < kMaxRemembered) logged_.insert(std::move(id));
  }
  // The lock is already released here, so a slow sink does not hold up other threads' skips.
  if (log_)
    log_("[STORE] event=row.skipped table=" + std::string(table) + " key=" + std::string(key) +
         " err=" + std::string(error));
}

// Text is quoted (it may hold spaces or quotes); a number is written as it is.
std::string row_key_text(const sqlite::Statement& stmt, int column) {
  switch (stmt.column_type(column)) {
    case SQLITE_NULL:
      return "NULL";
    case SQLITE_BLOB:
      return "BLOB of " + std::to_string(sqlite3_column_bytes(stmt.raw(), column)) + " bytes";
    case SQLITE_INTEGER:
    case SQLITE_FLOAT:
      return stmt.text(column);
    default:
      return common::debug_quote(stmt.text(column));
  }
}

}  // namespace db
