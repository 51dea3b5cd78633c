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
// A round cannot let the log start over while commits keep coming (that needs every frame copied
// when a write begins), so a log that reaches kLimitFrames is checkpointed by the committing writer
// itself, after any running round: the log stays bounded, and with a lone writer (whose own round
// copies everything before its next write) it starts over near kRoundFrames as before.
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
  // Log lengths in frames (a page and a small header each): SQLite's own automatic threshold, and
  // the bound past which the committing writer checkpoints (about 64 MiB of 4 KiB pages). Each
  // time the log reaches the bound, commits wait once for the rest of it to be copied: a lower
  // bound makes that wait more frequent (at 8,000 frames it took ~20% of a 16-writer append run).
  static constexpr int kRoundFrames = 1000;
  static constexpr int kLimitFrames = 16000;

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

  // Waits for a running round and closes the rounds' connection; later requests do nothing.
  void close();

 private:
  WalCheckpoints(sqlite::Connection conn, LogSink log) : conn_(std::move(conn)), log_(std::move(log)) {}
  static int on_commit(void* self, sqlite3* writer, const char* schema, int frames);
  // Under round_mutex_: one PASSIVE checkpoint on conn.
  void checkpoint_locked(sqlite3* conn);

  std::atomic<bool> requested_{false};
  std::atomic<int> copied_frames_{0};  // of the log, by the last checkpoint; 0 after it started over
  std::mutex round_mutex_;  // one checkpoint at a time, a round's or the writer's
  sqlite::Connection conn_;  // the rounds' connection; guarded by round_mutex_
  LogSink log_;
};

}  // namespace db
