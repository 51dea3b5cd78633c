// A thin RAII layer over the SQLite C API: connections, prepared statements with typed binding and
// column reads, and transactions. Errors are SQLite's own message text.
//
// A connection is used by one thread at a time (SQLite's own mutex is off); the store hands its
// connections out one caller at a time.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/result.h"

namespace db::sqlite {

class Statement;
class CachedStatement;

class Connection {
 public:
  Connection() = default;
  ~Connection();
  Connection(Connection&& other) noexcept
      : raw_(std::exchange(other.raw_, nullptr)), cache_(std::move(other.cache_)) {}
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens (creating when missing) the database file, through the named SQLite file system (the
  // default one when null).
  static Result<Connection> open(const std::filesystem::path& file, const char* vfs = nullptr);

  // Runs one or more statements without results.
  Status exec(std::string_view sql);
  Result<Statement> prepare(std::string_view sql);
  // The statement for sql, prepared on first use and kept for the life of the connection (for
  // statements that run often). The handle resets it when it goes out of scope; one sql text has
  // one statement, so a handle must be gone before the same text is asked for again.
  Result<CachedStatement> cached(std::string_view sql);
  // Runs one statement without parameters or rows through cached(): for the statements every
  // transaction uses (BEGIN, COMMIT, savepoints), which exec() would parse each time.
  Status exec_cached(std::string_view sql);

  // Resets every statement of this connection that is still part-way through its rows. A commit
  // with such a statement open keeps SQLite's automatic checkpoint from running, and the
  // write-ahead log then grows without bound; the store calls this before every COMMIT.
  void reset_active_statements();

  int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(raw_); }
  int64_t changes() const { return sqlite3_changes64(raw_); }
  std::string error_message() const { return raw_ ? sqlite3_errmsg(raw_) : "out of memory"; }
  bool in_transaction() const { return raw_ && !sqlite3_get_autocommit(raw_); }
  sqlite3* raw() const { return raw_; }

 private:
  explicit Connection(sqlite3* raw) : raw_(raw) {}
  void close();
  sqlite3* raw_ = nullptr;
  // Looked up by string_view, so a lookup of a statement already prepared allocates nothing.
  struct SqlHash {
    using is_transparent = void;
    size_t operator()(std::string_view sql) const { return std::hash<std::string_view>{}(sql); }
  };
  using StatementCache = std::unordered_map<std::string, Statement, SqlHash, std::equal_to<>>;
  std::unique_ptr<StatementCache> cache_;
};

// A prepared statement. Bind indexes start at 1; column indexes at 0.
class Statement {
 public:
  Statement() = default;
  ~Statement();
  Statement(Statement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)), db_(other.db_) {}
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Status bind(int index, std::nullopt_t);
  Status bind(int index, int64_t value);
  Status bind(int index, int value) { return bind(index, static_cast<int64_t>(value)); }
  Status bind(int index, bool value) { return bind(index, static_cast<int64_t>(value ? 1 : 0)); }
  Status bind(int index, double value);
  Status bind(int index, std::string_view value);
  Status bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  Status bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  template <class T>
  Status bind(int index, const std::optional<T>& value) {
    if (!value) return bind(index, std::nullopt);
    return bind(index, *value);
  }

  // Binds every argument in order, starting at index 1.
  template <class... Args>
  Status bind_all(const Args&... args) {
    int index = 0;
    Status status;
    ((status = status ? bind(++index, args) : status), ...);
    return status;
  }

  // Advances: true when a row is available, false when done.
  Result<bool> step();
  // Steps until done (statements without results); returns the number of changed rows.
  Result<int64_t> run();
  Status reset();

  bool is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
  int column_type(int column) const { return sqlite3_column_type(stmt_, column); }
  int64_t int64(int column) const { return sqlite3_column_int64(stmt_, column); }
  double real(int column) const { return sqlite3_column_double(stmt_, column); }
  std::string text(int column) const;
  std::optional<std::string> optional_text(int column) const;
  std::optional<int64_t> optional_int64(int column) const;
  int column_count() const { return sqlite3_column_count(stmt_); }
  std::string column_name(int column) const { return sqlite3_column_name(stmt_, column); }

  // Strict reads that fail like a typed row reader: NULL or the wrong storage class is an error.
  Result<std::string> required_text(int column) const;
  Result<int64_t> required_int64(int column) const;
  // "Invalid column type {Null|Integer|Real|Text|Blob} at index: {i}, name: {column}"
  std::string wrong_type_message(int column) const;

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  Status check(int rc) const;
  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
};

// A borrowed cached statement; resets it (rows and bindings) when it goes out of scope.
class CachedStatement {
 public:
  explicit CachedStatement(Statement& stmt) : stmt_(&stmt) {}
  CachedStatement(CachedStatement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}
  CachedStatement& operator=(CachedStatement&&) = delete;
  ~CachedStatement() {
    if (stmt_) (void)stmt_->reset();
  }
  Statement& operator*() const { return *stmt_; }
  Statement* operator->() const { return stmt_; }

 private:
  Statement* stmt_;
};

// A transaction that rolls back unless committed.
class Transaction {
 public:
  // mode: "BEGIN", "BEGIN IMMEDIATE" or "BEGIN EXCLUSIVE".
  static Result<Transaction> begin(Connection& conn, std::string_view mode = "BEGIN IMMEDIATE");
  Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  // Commits; when COMMIT fails the transaction is rolled back and SQLite's message returned.
  Status commit();

 private:
  explicit Transaction(Connection* conn) : conn_(conn) {}
  Connection* conn_;
};

}  // namespace db::sqlite
