// One row that cannot be read (a BLOB or NULL where text belongs, put there by an older build, a
// crash or another program) must not stop the application or hide the other rows of a listing.
// The readers of listings, of start-up steps and of single settings skip such a row (a single
// setting then reads as absent); the store logs each skipped row once, with its table and key.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"
#include "db/log_sink.h"
#include "db/sqlite.h"
#include "db/tx.h"

namespace db {

class RowSkips {
 public:
  explicit RowSkips(LogSink log) : log_(std::move(log)) {}

  // Writes "[STORE] event=row.skipped table={table} key={key} err={error}" the first time this
  // table and key are skipped (up to kMaxRemembered distinct rows; beyond them every skip is logged).
  void skipped(std::string_view table, std::string_view key, std::string_view error);

  static constexpr size_t kMaxRemembered = 10'000;

 private:
  LogSink log_;
  std::mutex mutex_;
  std::set<std::string, std::less<>> logged_;  // "{table}\n{key}"
};

// The row's key for the log line: the column's text, "NULL", or "BLOB of {n} bytes".
std::string row_key_text(const sqlite::Statement& stmt, int column);

// The row read, or none after logging the skip (with the key from key_column) through the store's
// RowSkips.
template <class T>
std::optional<T> row_or_skip(const ReadTx& tx, std::string_view table, const sqlite::Statement& stmt, int key_column,
                             Result<T> row) {
  if (row) return std::move(*row);
  if (RowSkips* skips = tx.row_skips()) skips->skipped(table, row_key_text(stmt, key_column), row.error());
  return std::nullopt;
}

// The same for a row whose key the caller knows (a single-key read).
template <class T>
std::optional<T> row_or_skip(const ReadTx& tx, std::string_view table, std::string_view key, Result<T> row) {
  if (row) return std::move(*row);
  if (RowSkips* skips = tx.row_skips()) skips->skipped(table, key, row.error());
  return std::nullopt;
}

}  // namespace db
