// The floor of store writes: raw SQLite on the store's own file with the store's own treatment.
//
// A second writer connection through the same log-batching VFS and the same settings, whose
// commits are checkpointed off the writer by rounds of their own (as the store's writer's are),
// with BEGIN IMMEDIATE and COMMIT prepared like every statement it runs. A benchmark measures a
// store path against it with the same rows and the same batching, interleaved in one process.
#pragma once

#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "db/batched_log_vfs.h"
#include "db/sqlite.h"
#include "db/store.h"
#include "db/wal_checkpoints.h"

namespace bench_store {

inline void check(const Status& status) {
  if (!status) throw std::runtime_error(status.error());
}

template <class T>
T checked(Result<T> result) {
  if (!result) throw std::runtime_error(result.error());
  return std::move(*result);
}

class RawWriter {
 public:
  explicit RawWriter(const db::Store& store)
      : conn_(checked(db::sqlite::Connection::open(store.path(), db::sqlite::batched_log_vfs()))),
        checkpoints_(checked(db::WalCheckpoints::open(store.path(), {}, &db::configure_connection))) {
    check(db::configure_connection(conn_));
    checkpoints_->attach(conn_);
    checkpoints_->run_rounds_in_background();
    begin_ = prepare("BEGIN IMMEDIATE");
    commit_ = prepare("COMMIT");
  }
  ~RawWriter() {
    begin_ = {};
    commit_ = {};
    db::WalCheckpoints::detach(conn_);
    checkpoints_->close();
  }
  RawWriter(const RawWriter&) = delete;
  RawWriter& operator=(const RawWriter&) = delete;

  // Statements must be destroyed before this writer.
  db::sqlite::Statement prepare(std::string_view sql) { return checked(conn_.prepare(sql)); }

  // One transaction around fn(), as the store's writer runs one (its catch-up checkpoint first).
  template <class F>
  void transaction(F&& fn) {
    checkpoints_->before_write(conn_);
    run(begin_);
    fn();
    run(commit_);
  }

  // Runs a statement to its end and resets it for the next row.
  static void run(db::sqlite::Statement& stmt) {
    checked(stmt.run());
    check(stmt.reset());
  }

 private:
  db::sqlite::Connection conn_;
  std::unique_ptr<db::WalCheckpoints> checkpoints_;
  db::sqlite::Statement begin_, commit_;
};

}  // namespace bench_store
