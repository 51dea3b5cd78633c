// What a table family's function works on: one connection inside a transaction the store opened,
// and the store's clock.
//
// ReadTx is a read transaction (a consistent snapshot on a reader connection, or the writer's own
// transaction); Tx is the writer's IMMEDIATE transaction. A Tx is also a ReadTx, so every read
// function composes into a write. Family functions never begin, commit or roll back: the store
// does, around the whole callback.
#pragma once

#include <cstdint>

#include "common/clock.h"
#include "common/result.h"
#include "db/sqlite.h"

namespace db {

class RowSkips;

class ReadTx {
 public:
  ReadTx(sqlite::Connection& conn, const common::Clock& clock, RowSkips* row_skips = nullptr)
      : conn_(&conn), clock_(&clock), row_skips_(row_skips) {}
  ReadTx(const ReadTx&) = delete;
  ReadTx& operator=(const ReadTx&) = delete;

  sqlite::Connection& conn() const { return *conn_; }
  const common::Clock& clock() const { return *clock_; }
  int64_t now_unix_seconds() const { return clock_->now_unix_seconds(); }
  int64_t now_unix_millis() const { return clock_->now_unix_millis(); }
  // Where readers report a row they skip (db/row_skips.h); none outside a store.
  RowSkips* row_skips() const { return row_skips_; }

 private:
  sqlite::Connection* conn_;
  const common::Clock* clock_;
  RowSkips* row_skips_;
};

class Tx : public ReadTx {
 public:
  using ReadTx::ReadTx;

  // Runs body() (a Status) inside a savepoint of this transaction: when it fails, only what it
  // wrote is undone, and its error is returned while the transaction goes on. A failure that made
  // SQLite end the whole transaction is reported by the store's commit.
  template <class F>
  Status savepoint(F&& body) {
    TRY(conn().exec_cached("SAVEPOINT tx_savepoint"));
    Status outcome = body();
    conn().reset_active_statements();
    if (!conn().in_transaction()) return outcome ? fail("the transaction ended unexpectedly") : outcome;
    if (!outcome) (void)conn().exec_cached("ROLLBACK TO tx_savepoint");
    (void)conn().exec_cached("RELEASE tx_savepoint");
    return outcome;
  }
};

}  // namespace db
