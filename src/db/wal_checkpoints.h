// Keeps the store's write-ahead log short without making every commit wait for a checkpoint.
//
// SQLite's automatic checkpoint runs inside the COMMIT that crosses its threshold: the committing
// writer (and, with group commit, every caller of its group) waits while the log is synced, copied
// into the database file and the file synced. Attached to the writer connection, this replaces it:
// a commit that leaves kRoundFrames or more of the log not yet copied only asks for a round, and
// a writer thread that has let go of the writer connection runs it (run_requested_round) on a
// connection of its own, beside the next writers. No thread of its own: rounds borrow writers'
// threads, so the one caller whose thread runs a round is answered a checkpoint later.
//
// The log starts over only when a write begins with every frame copied, which a round cannot
// bring about while commits keep coming. So a round that leaves a log of kRestartFrames or more
// asks the writer to catch up: before its next transaction (before_write) the writer copies the
// few frames committed while the round ran, and that transaction writes the log from its start.
// The log then stays near kRestartFrames. Should rounds fall behind, a commit that leaves
// kLimitFrames checkpoints on the writer itself, so the log never grows without bound.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>

#include "common/result.h"
#include "db/log_sink.h"
#include "db/sqlite.h"

namespace db {

class WalCheckpoints {
 public:
  // Log lengths in frames (a page and a small header each, about 4 KiB): uncopied frames that ask
  // for a round, the length at which the writer catches up after a round so the log starts over
  // (about 4 MiB), and the hard bound of a commit (about 12 MiB).
  static constexpr int kRoundFrames = 500;
  static constexpr int kRestartFrames = 1000;
  static constexpr int kLimitFrames = 3000;

  // Opens the rounds' connection on file (already in write-ahead-log mode), set up by configure.
  // Failed rounds are reported to log and retried at the next request.
  static Result<std::unique_ptr<WalCheckpoints>> open(const std::filesystem::path& file, LogSink log,
                                                      Status (*configure)(sqlite::Connection&));

  ~WalCheckpoints() = default;
  WalCheckpoints(const WalCheckpoints&) = delete;
  WalCheckpoints& operator=(const WalCheckpoints&) = delete;

  // Installs this as writer's commit hook in place of the automatic checkpoint; detach before
  // this object goes away or writer commits again.
  void attach(sqlite::Connection& writer);
  static void detach(sqlite::Connection& writer);

  // Runs the round a commit asked for, unless none was asked for or another thread runs one. Call
  // without holding the writer connection; it takes as long as a checkpoint.
  void run_requested_round();
  bool round_requested() const { return requested_.load(std::memory_order_relaxed); }

  // Called by the writer, holding the writer connection, before each transaction: when the last
  // round left a long log, copies what was committed since, so this transaction starts the log over.
  void before_write(sqlite::Connection& writer);

  // Waits for a running round and closes the rounds' connection; later requests do nothing.
  void close();

 private:
  WalCheckpoints(sqlite::Connection conn, LogSink log) : conn_(std::move(conn)), log_(std::move(log)) {}
  static int on_commit(void* self, sqlite3* writer, const char* schema, int frames);
  // Under round_mutex_: one PASSIVE checkpoint on conn; the log's length in frames (0 on failure).
  int checkpoint_locked(sqlite3* conn);

  std::atomic<bool> requested_{false};
  std::atomic<bool> catch_up_due_{false};  // set by a round that left kRestartFrames or more
  std::atomic<int> copied_frames_{0};  // of the log, by the last checkpoint; 0 after it started over
  std::mutex round_mutex_;  // one checkpoint at a time, a round's or the writer's
  sqlite::Connection conn_;  // the rounds' connection; guarded by round_mutex_
  LogSink log_;
};

}  // namespace db
