// The store: the SQLite file "telemetry.db" and the connections that reach it.
//
// One writer connection, used by one writer at a time, and a few reader connections that only
// read. The file is in write-ahead-log mode, so readers run beside a writer and see the last
// committed state. A thread of the store's copies the log back into the file beside the writers
// rather than inside their commits (db/wal_checkpoints.h); the log stays bounded. Table families
// (db/<family>/) are free functions over the transaction the store opens; work across families
// composes inside one callback.
//
// Any thread may call write, write_grouped and read at any time; writers queue for the writer
// connection and take it first come, first served (a caller that writes in a loop cannot pass over
// one that waits), readers queue for a free reader. Callbacks must not call back into the store (a write from
// inside a write fails with kNestedWriteMessage instead of waiting for itself). An exception that
// leaves a callback rolls its work back and comes back as an error value; the store stays usable.
// SQLite failures carry SQLite's own message text.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "common/clock.h"
#include "common/fifo_mutex.h"
#include "common/result.h"
#include "db/log_sink.h"
#include "db/sqlite.h"
#include "db/tx.h"

namespace db {

class RowSkips;        // db/row_skips.h
class WalCheckpoints;  // db/wal_checkpoints.h

inline constexpr std::string_view kStoreFileName = "telemetry.db";
inline constexpr std::string_view kStoreClosedMessage = "The store is closed.";
inline constexpr std::string_view kNestedWriteMessage = "A store write cannot start inside another store write.";
// Prefix of the error that an exception inside a callback becomes.
inline constexpr std::string_view kCallbackExceptionPrefix = "Store transaction failed: ";
// A statement that meets another process's lock waits this long before it fails.
inline constexpr int kBusyTimeoutMillis = 5000;
// What every connection of the store runs after the busy timeout. Temporary storage in memory keeps
// the savepoints of grouped writes (one per callback, more inside) off temporary files: SQLite
// otherwise spills a savepoint's copies of the pages it changes to a file past 64 KiB.
inline constexpr std::string_view kConnectionSettings =
    "PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON; PRAGMA temp_store = MEMORY;";

// Sets the busy timeout (first: the statements after it can meet another opener's lock) and
// kConnectionSettings on conn, as the store does on each of its connections.
Status configure_connection(sqlite::Connection& conn);

struct StoreOptions {
  std::shared_ptr<common::Clock> clock = common::system_clock();  // every "now" the store writes
  LogSink log;
  size_t readers = 4;  // reader connections (at least 1)
};

class Store {
 public:
  // Creates dir (and missing parents), opens or creates dir/"telemetry.db", sets the busy timeout
  // (before anything that can meet another opener's lock), switches to write-ahead logging, runs
  // the schema migrations that the file has not had yet (db/schema/migrations.h) and the repairs
  // of every opening. Several processes may open one fresh folder at the same moment. Fails with
  // the file system's or SQLite's text, or with the text of the migration step that failed.
  static Result<std::shared_ptr<Store>> open(const std::filesystem::path& dir, StoreOptions options = {});

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Runs fn(Tx&) in one BEGIN IMMEDIATE transaction on the writer connection and returns what fn
  // returned (a Result). A value commits (a failed COMMIT is returned instead); an error or an
  // exception rolls back. Waits for the writer connection (behind the writers that asked for it
  // earlier), and for another process's write lock up to the busy timeout.
  template <class F>
  auto write(F&& fn) -> std::invoke_result_t<F&, Tx&> {
    using R = std::invoke_result_t<F&, Tx&>;
    std::optional<R> out;
    Status ran = run_write([&](Tx& tx) -> bool {
      out.emplace(fn(tx));
      return out->has_value();
    });
    if (!ran) return R(std::unexpected(std::move(ran).error()));
    return std::move(*out);
  }

  // Like write, but fn may share its transaction with other grouped writes queued at the same
  // moment (group commit): one waiting caller at a time leads, runs every queued callback (on its
  // own thread), each inside a savepoint of its own, and commits them together; callers that queue
  // while the group runs join it, up to kMaxGroupSize, and a leader runs the next group too while
  // callers keep coming (up to kGroupsPerLead), each group waiting its turn for the writer
  // connection behind the plain writes that asked for it meanwhile. An error or exception of one callback undoes only
  // that callback's work. Each caller is answered only after its work is committed; a failed
  // BEGIN or COMMIT fails every callback of the group with its text.
  template <class F>
  auto write_grouped(F&& fn) -> std::invoke_result_t<F&, Tx&> {
    using R = std::invoke_result_t<F&, Tx&>;
    std::optional<R> out;
    Status ran = run_grouped([&](Tx& tx) -> Status {
      out.emplace(fn(tx));
      if (out->has_value()) return {};
      return fail(out->error());
    });
    if (!ran) return R(std::unexpected(std::move(ran).error()));
    return std::move(*out);
  }

  // Runs fn(ReadTx&) in one read transaction (a consistent snapshot) on a reader connection.
  template <class F>
  auto read(F&& fn) -> std::invoke_result_t<F&, ReadTx&> {
    using R = std::invoke_result_t<F&, ReadTx&>;
    std::optional<R> out;
    Status ran = run_read([&](ReadTx& tx) { out.emplace(fn(tx)); });
    if (!ran) return R(std::unexpected(std::move(ran).error()));
    return std::move(*out);
  }

  // Waits for the work in progress (a running checkpoint round too), copies the write-ahead log
  // into the database file (a TRUNCATE checkpoint, so after a clean exit the file holds
  // everything) and closes every connection.
  // Later calls fail with later_error (the application's stop gives its own text: the work that
  // meets the closed store was cut short by the stop); a second close does nothing. The destructor
  // closes.
  Status close(std::string_view later_error = kStoreClosedMessage);

  // The database file's full path, and the same as text (bytes that are not valid UTF-8 become
  // U+FFFD).
  const std::filesystem::path& path() const { return path_; }
  std::string path_text() const;
  const common::Clock& clock() const { return *clock_; }
  // How many callers wait for the writer connection now, not counting the one writing (a grouped
  // write's leader counts, the callers it runs do not).
  size_t writers_waiting() const { return writer_mutex_.waiting(); }
  int64_t now_unix_seconds() const { return clock_->now_unix_seconds(); }

 private:
  struct GroupedJob;
  class ReaderLease;

  Store(std::filesystem::path path, std::shared_ptr<common::Clock> clock);

  Status run_write(const std::function<bool(Tx&)>& body);
  Status run_grouped(const std::function<Status(Tx&)>& body);
  Status run_read(const std::function<void(ReadTx&)>& body);
  // Under writer_mutex_: BEGIN IMMEDIATE, body, then COMMIT (when body says so) or ROLLBACK.
  Status transact_locked(const std::function<bool(Tx&)>& body);
  // Under writer_mutex_: moves the queued grouped writes into group (those queued meanwhile too,
  // up to kMaxGroupSize) and runs them in one transaction; an outcome per job of group.
  std::vector<Status> run_group_locked(std::vector<std::shared_ptr<GroupedJob>>& group);

  std::filesystem::path path_;
  std::shared_ptr<common::Clock> clock_;
  std::unique_ptr<RowSkips> row_skips_;  // every transaction's readers report skipped rows here

  // First come, first served: a leader running group after group, or a caller writing in a loop,
  // lets go of it between transactions, and a plain std::mutex would let it take it straight back
  // for as long as it keeps writing.
  common::FifoMutex writer_mutex_;
  sqlite::Connection writer_;  // guarded by writer_mutex_
  std::atomic<std::thread::id> writer_thread_{};
  // Checkpoints the writer's log off its commits, on a thread of its own; set once at opening,
  // closed by close().
  std::unique_ptr<WalCheckpoints> checkpoints_;

  // The most callbacks one group commit holds: bounds how long the first of them waits for its
  // answer and how much one failed commit takes down.
  static constexpr size_t kMaxGroupSize = 64;
  // The most groups one caller leads in a row before it hands the lead on and returns.
  static constexpr size_t kGroupsPerLead = 8;
  std::mutex group_mutex_;
  std::vector<std::shared_ptr<GroupedJob>> group_queue_;  // guarded by group_mutex_
  bool group_leader_active_ = false;                      // guarded by group_mutex_

  std::mutex readers_mutex_;
  std::condition_variable reader_returned_;
  std::vector<sqlite::Connection> idle_readers_;  // guarded by readers_mutex_
  size_t readers_out_ = 0;                        // guarded by readers_mutex_
  bool closed_ = false;                           // guarded by readers_mutex_ and writer_mutex_
  std::string closed_error_;                      // what calls fail with once closed_; set with it
};

}  // namespace db
