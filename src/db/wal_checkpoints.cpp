#include "db/wal_checkpoints.h"

#include <algorithm>
#include <string>

namespace db {

Result<std::unique_ptr<WalCheckpoints>> WalCheckpoints::open(const std::filesystem::path& file, LogSink log,
                                                             Status (*configure)(sqlite::Connection&)) {
  auto conn = TRY(sqlite::Connection::open(file));
  // The same settings as the writer: a checkpoint syncs the log and the file as the writer's would.
  TRY(configure(conn));
  return std::unique_ptr<WalCheckpoints>(new WalCheckpoints(std::move(conn), std::move(log)));
}

void WalCheckpoints::attach(sqlite::Connection& writer) { sqlite3_wal_hook(writer.raw(), &on_commit, this); }

void WalCheckpoints::detach(sqlite::Connection& writer) {
  if (writer.raw()) sqlite3_wal_hook(writer.raw(), nullptr, nullptr);
}

int WalCheckpoints::on_commit(void* self, sqlite3* writer, const char* /*schema*/, int frames) {
  auto& me = *static_cast<WalCheckpoints*>(self);
  me.committed_frames_.store(frames, std::memory_order_relaxed);
  if (frames >= kLimitFrames) {
    // Rounds fell behind. The writer connection is held, so no commit lands meanwhile: this copies
    // every frame that no reader still needs, and the next write starts the log over.
    std::lock_guard round(me.round_mutex_);
    me.checkpoint_locked(writer);
    return SQLITE_OK;
  }
  // A log shorter than the frames already copied has started over.
  int copied = me.copied_frames_.load(std::memory_order_relaxed);
  if (frames < copied) me.copied_frames_.store(copied = 0, std::memory_order_relaxed);
  if (frames - copied >= kRoundFrames && !me.requested_.exchange(true, std::memory_order_relaxed)) {
    // Only the commit that asks wakes the rounds' thread; later ones find the request standing.
    if (me.rounds_) me.rounds_->run_soon();
  }
  return SQLITE_OK;
}

void WalCheckpoints::run_rounds_in_background() {
  // Runs only when asked: by the commit that asks for a round, and by the writer's catch-up, after
  // which a request that stood meanwhile is the thread's again. A round asked for while the
  // catch-up is due does nothing (run_requested_round), and the catch-up asks again.
  rounds_ = std::make_unique<common::PeriodicTask>(common::PeriodicTask::Schedule{},
                                                   [this] { run_requested_round(); });
}

void WalCheckpoints::run_requested_round() {
  // While the writer's catch-up is due, it copies what a round would, and a round running then
  // would only make the writer skip its catch-up.
  if (!requested_.load(std::memory_order_relaxed) || catch_up_due_.load(std::memory_order_relaxed)) return;
  // Waits out a checkpoint of the writer's (its catch-up or the hard bound), then looks again.
  std::unique_lock round(round_mutex_);
  if (!conn_.raw() || catch_up_due_.load(std::memory_order_relaxed)) return;
  // Cleared before the round: a commit meanwhile that finds the log still long asks again.
  requested_.store(false, std::memory_order_relaxed);
  int log_frames = checkpoint_locked(conn_.raw());
  // Frames of the log not yet copied: up to its length at the round's end or at the writer's last
  // commit, whichever is later.
  auto frames_left = [&] {
    return std::max(log_frames, committed_frames_.load(std::memory_order_relaxed)) -
           copied_frames_.load(std::memory_order_relaxed);
  };
  // What was committed while the round ran is left for the writer's catch-up, which holds every
  // writer while it syncs those frames and the pages it copies: a sync's time grows with what it
  // has to write. While many are left, a follow-up round copies them beside the writers, so the
  // catch-up has only what came during a short last round.
  for (int follow_up = 0; follow_up < kFollowUpRounds && log_frames >= kRestartFrames; ++follow_up) {
    if (frames_left() <= kCatchUpFrames) break;
    const int copied = copied_frames_.load(std::memory_order_relaxed);
    log_frames = checkpoint_locked(conn_.raw());
    if (copied_frames_.load(std::memory_order_relaxed) <= copied) break;  // held back by a reader's snapshot
  }
  // The round copied the log as it stood when the round began (or less, behind a reader's
  // snapshot). A long log with frames left over, committed meanwhile or held back, starts over
  // only after the writer copies them; with nothing left over, the next write starts it over.
  const bool frames_left_over = frames_left() > 0;
  const bool catch_up = log_frames >= kRestartFrames && frames_left_over;
  // SQLite syncs the database file only after a checkpoint that copied the whole log, so under
  // steady commits every page the rounds copy would be left for the catch-up's sync. The round
  // syncs it when frames were left over (SQLite did not), and before asking for the catch-up the
  // log too: the catch-up then syncs only what came after.
  sync_files_locked(/*database=*/frames_left_over, /*log=*/catch_up);
  if (catch_up) catch_up_due_.store(true, std::memory_order_relaxed);
  completed_rounds_.fetch_add(1, std::memory_order_release);
}

void WalCheckpoints::before_write(sqlite::Connection& writer) {
  if (!catch_up_due_.load(std::memory_order_relaxed)) return;
  // The writer does not wait for a round (one can be ending just now); it catches up next time.
  {
    std::unique_lock round(round_mutex_, std::try_to_lock);
    if (!round.owns_lock() || !conn_.raw()) return;
    checkpoint_locked(writer.raw());
  }
  catch_up_due_.store(false, std::memory_order_relaxed);
  if (rounds_) rounds_->run_soon();  // a request that stood meanwhile is the rounds' thread's again
}

void WalCheckpoints::close() {
  if (rounds_) rounds_->stop();
  std::lock_guard round(round_mutex_);
  conn_ = sqlite::Connection();
}

void WalCheckpoints::sync_files_locked(bool database, bool log) {
  auto sync = [&](int pointer_op) {
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(conn_.raw(), "main", pointer_op, &file) != SQLITE_OK || !file || !file->pMethods) return;
    if (const int rc = file->pMethods->xSync(file, SQLITE_SYNC_NORMAL); rc != SQLITE_OK && log_)
      log_("Write-ahead log checkpoint could not sync a file (SQLite error " + std::to_string(rc) + ")");
  };
  if (database) sync(SQLITE_FCNTL_FILE_POINTER);
  if (log) sync(SQLITE_FCNTL_JOURNAL_POINTER);
}

int WalCheckpoints::checkpoint_locked(sqlite3* conn) {
  int log_frames = 0, copied_frames = 0;
  const int rc = sqlite3_wal_checkpoint_v2(conn, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log_frames, &copied_frames);
  if (rc == SQLITE_OK) {
    copied_frames_.store(copied_frames, std::memory_order_relaxed);
    return log_frames;
  }
  // Busy only means another process is checkpointing the same file.
  if (rc != SQLITE_BUSY && log_) log_(std::string("Write-ahead log checkpoint failed: ") + sqlite3_errmsg(conn));
  return 0;
}

}  // namespace db
