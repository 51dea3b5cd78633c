/*
 * Wraps SQLite's C handles in objects that release them, and turns its result codes into Status
 * and Result values carrying its message text. A Connection compiles SQL into Statements, which
 * are bound, stepped and read column by column; cached() keeps them for reuse. Transaction
 * brackets such work with BEGIN and either COMMIT or ROLLBACK. Error text belongs to the
 * connection and is replaced by later calls, so it is copied right after the call that failed.
 */
#include "db/sqlite.h"

namespace db::sqlite {

Connection::~Connection() { close(); }

void Connection::close() {
  cache_.reset();  // statements first: they belong to the connection
  // The v2 form accepts statements from prepare() that are still alive: SQLite then puts off the
  // real close until the last of them is finalized.
  if (raw_) sqlite3_close_v2(raw_);
  raw_ = nullptr;
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    raw_ = std::exchange(other.raw_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Result<Connection> Connection::open(const std::filesystem::path& file, const char* vfs) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, vfs);
  if (rc != SQLITE_OK) {
    std::string message = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    // SQLite usually hands back a handle even when opening fails, and it must be closed too. The
    // message is copied first because it lives in that handle.
    if (raw) sqlite3_close_v2(raw);
    return fail(message);
  }
  sqlite3_extended_result_codes(raw, 0);
  return Connection(raw);
}

Status Connection::exec(std::string_view sql) {
  // sqlite3_exec needs a terminating zero byte, which a string_view does not promise.
  std::string owned(sql);
  char* error = nullptr;
  if (sqlite3_exec(raw_, owned.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    std::string message = error ? error : error_message();
    sqlite3_free(error);
    return fail(message);
  }
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // Only the first statement in sql is compiled; text after it is ignored, unlike in exec().
  if (sqlite3_prepare_v2(raw_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK)
    return fail(error_message());
  return Statement(stmt, raw_);
}

Result<CachedStatement> Connection::cached(std::string_view sql) {
  if (!cache_) cache_ = std::make_unique<StatementCache>();
  auto found = cache_->find(sql);
  if (found != cache_->end()) return CachedStatement(found->second);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(raw_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) !=
      SQLITE_OK)
    return fail(error_message());
  // The handle points into the map. Nodes of an unordered_map stay in place when it grows, so
  // handles given out earlier remain valid.
  auto [inserted, _] = cache_->emplace(std::string(sql), Statement(stmt, raw_));
  return CachedStatement(inserted->second);
}

Status Connection::exec_cached(std::string_view sql) {
  auto stmt = TRY(cached(sql));
  TRY(stmt->run());
  return {};
}

// Covers cached and plain statements alike. A reset one keeps its bindings but starts again at its
// first row, so no caller may be in the middle of a listing.
void Connection::reset_active_statements() {
  for (sqlite3_stmt* stmt = sqlite3_next_stmt(raw_, nullptr); stmt; stmt = sqlite3_next_stmt(raw_, stmt))
    if (sqlite3_stmt_busy(stmt)) sqlite3_reset(stmt);
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = other.db_;
  }
  return *this;
}

Status Statement::check(int rc) const {
  if (rc == SQLITE_OK) return {};
  return fail(sqlite3_errmsg(db_));
}

Status Statement::bind(int index, std::nullopt_t) { return check(sqlite3_bind_null(stmt_, index)); }
Status Statement::bind(int index, int64_t value) { return check(sqlite3_bind_int64(stmt_, index, value)); }
Status Statement::bind(int index, double value) { return check(sqlite3_bind_double(stmt_, index, value)); }
Status Statement::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's string may go away before the
  // statement is stepped.
  return check(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(sqlite3_errmsg(db_));
}

Result<int64_t> Statement::run() {
  while (TRY(step())) {
  }
  // SQLite counts rows for the latest INSERT, UPDATE or DELETE; after a statement such as BEGIN
  // this is still the earlier count.
  return sqlite3_changes64(db_);
}

Status Statement::reset() {
  // The result is ignored because it only repeats the error of the last step. Bindings survive a
  // reset, so they are cleared separately.
  sqlite3_reset(stmt_);
  return check(sqlite3_clear_bindings(stmt_));
}

std::string Statement::text(int column) const {
  // The text is fetched before its length, since the fetch may convert the value and change its
  // size. Using the length keeps embedded zero bytes.
  const unsigned char* p = sqlite3_column_text(stmt_, column);
  if (!p) return {};
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::optional<std::string> Statement::optional_text(int column) const {
  if (is_null(column)) return std::nullopt;
  return text(column);
}

std::optional<int64_t> Statement::optional_int64(int column) const {
  if (is_null(column)) return std::nullopt;
  return int64(column);
}

namespace {
const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_NULL: return "Null";
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    default: return "Blob";
  }
}
}  // namespace

std::string Statement::wrong_type_message(int column) const {
  return "Invalid column type " + std::string(storage_class_name(column_type(column))) + " at index: " +
         std::to_string(column) + ", name: " + column_name(column);
}

// The type is checked before reading because text() would convert: an integer 5 is an error here,
// but "5" from optional_text.
Result<std::string> Statement::required_text(int column) const {
  if (column_type(column) == SQLITE_TEXT) return text(column);
  return fail(wrong_type_message(column));
}

Result<int64_t> Statement::required_int64(int column) const {
  if (column_type(column) == SQLITE_INTEGER) return int64(column);
  return fail(wrong_type_message(column));
}

Result<Transaction> Transaction::begin(Connection& conn, std::string_view mode) {
  TRY(conn.exec(mode));
  return Transaction(&conn);
}

Transaction::~Transaction() {
  // SQLite may already have rolled back by itself after an error, and a ROLLBACK outside a
  // transaction would fail.
  if (conn_ && conn_->in_transaction()) (void)conn_->exec("ROLLBACK");
}

Status Transaction::commit() {
  // Letting go of the connection first keeps the destructor from acting again, and makes a second
  // commit() a successful no-op.
  Connection* conn = std::exchange(conn_, nullptr);
  if (!conn) return {};
  conn->reset_active_statements();
  auto committed = conn->exec("COMMIT");
  // A failed COMMIT (busy, disk full) can leave the transaction open; it must not linger on the
  // shared connection and swallow the next caller's statements.
  if (!committed && conn->in_transaction()) (void)conn->exec("ROLLBACK");
  return committed;
}

}  // namespace db::sqlite
