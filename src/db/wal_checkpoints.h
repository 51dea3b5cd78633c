// Keeps the store's write-ahead log short without making every commit wait for a checkpoint.
//
// SQLite's automatic checkpoint runs inside the COMMIT that crosses its threshold: the committing
// writer (and, with group commit, every caller of its group) waits while the log is synced, copied
// into the database file and the file synced. Attached to the writer connection, this replaces it:
// a commit that leaves kRoundFrames or more of the log not yet copied only asks for a round, and
// the rounds' own thread (run_rounds_in_background) runs it on a connection of its own, beside the
// next writers: no caller waits for a round to be answered.
//
// The log starts over only when a write begins with every frame copied, which a round cannot
// bring about while commits keep coming. So a round that leaves a log of kRestartFrames or more,
// with frames committed while it ran, asks the writer to catch up: before its next transaction
// (before_write) the writer copies those few frames, and that transaction writes the log from its
// start. The log then stays near kRestartFrames. Every writer waits while the catch-up syncs, so
// it is kept short: while a round leaves many frames, follow-up rounds copy them first, and each
// round ends with the database file synced (and, before it asks for the catch-up, the log), so
// the catch-up's own syncs have only what came after to write. Should rounds fall behind, a commit
// that leaves kLimitFrames checkpoints on the writer itself, so the log never grows without bound.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>

#include "common/periodic_task.h"
#include "common/result.h"
#include "db/log_sink.h"
#include "db/sqlite.h"

namespace db {

class WalCheckpoints {
 public:
  // Log lengths in frames (a page and a small header each, about 4 KiB): uncopied frames that ask
  // for a round, the length at which the writer catches up after a round so the log starts over
  // (about 16 MiB), and the hard bound of a commit (about 32 MiB). Each start-over costs the writer
  // a short checkpoint with two syncs, so a longer log is paid for with fewer of those pauses.
  static constexpr int kRoundFrames = 1000;
  static constexpr int kRestartFrames = 4000;
  static constexpr int kLimitFrames = 8000;
  // At most this many frames left over by a round go to the writer's catch-up; with more left, up
  // to kFollowUpRounds more rounds run at once to copy them first.
  static constexpr int kCatchUpFrames = 64;
  static constexpr int kFollowUpRounds = 3;

  // Opens the rounds' connection on file (already in write-ahead-log mode), set up by configure.
  // Failed rounds are reported to log and retried at the next request.
  static Result<std::unique_ptr<WalCheckpoints>> open(const std::filesystem::path& file, LogSink log,
                                                      Status (*configure)(sqlite::Connection&));

  ~WalCheckpoints() { close(); }
  WalCheckpoints(const WalCheckpoints&) = delete;
  WalCheckpoints& operator=(const WalCheckpoints&) = delete;

  // Installs this as writer's commit hook in place of the automatic checkpoint; detach before
  // this object goes away or writer commits again.
  void attach(sqlite::Connection& writer);
  static void detach(sqlite::Connection& writer);

  // Starts the rounds' thread, which runs each round a commit asks for; without it, rounds run only
  // when someone calls run_requested_round. Call once, before the writer commits through this.
  void run_rounds_in_background();

  // Runs the round a commit asked for, unless none was asked for or the writer's catch-up is due.
  // Call without holding the writer connection; it takes as long as a checkpoint.
  void run_requested_round();
  bool round_requested() const { return requested_.load(std::memory_order_relaxed); }
  // How many rounds have run to their end (for watching the rounds' thread from outside).
  int completed_rounds() const { return completed_rounds_.load(std::memory_order_acquire); }

  // Called by the writer, holding the writer connection, before each transaction: when the last
  // round left a long log, copies what was committed since, so this transaction starts the log over.
  void before_write(sqlite::Connection& writer);

  // Stops the rounds' thread, waits for a running round and closes the rounds' connection; later
  // requests do nothing.
  void close();

 private:
  WalCheckpoints(sqlite::Connection conn, LogSink log) : conn_(std::move(conn)), log_(std::move(log)) {}
  static int on_commit(void* self, sqlite3* writer, const char* schema, int frames);
  // Under round_mutex_: one PASSIVE checkpoint on conn; the log's length in frames (0 on failure).
  int checkpoint_locked(sqlite3* conn);
  // Under round_mutex_: syncs the database file (the pages rounds copied; SQLite syncs it only
  // after a checkpoint that copied the whole log) and the log, each when asked to.
  void sync_files_locked(bool database, bool log);

  std::atomic<bool> requested_{false};
  std::atomic<int> committed_frames_{0};  // the log's length after the writer's last commit
  std::atomic<bool> catch_up_due_{false};  // set by a round that left kRestartFrames or more
  std::atomic<int> copied_frames_{0};  // of the log, by the last checkpoint; 0 after it started over
  std::atomic<int> completed_rounds_{0};
  std::mutex round_mutex_;  // one checkpoint at a time, a round's or the writer's
  sqlite::Connection conn_;  // the rounds' connection; guarded by round_mutex_
  LogSink log_;

  // The rounds' thread, woken for each request; none until run_rounds_in_background.
  std::unique_ptr<common::PeriodicTask> rounds_;
};

}  // namespace db
