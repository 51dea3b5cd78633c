// The write-ahead log's checkpoints off the commit path: a commit only asks for a round; with
// rounds running beside commits that never pause, the writer's catch-up lets the log start over;
// the rounds' own thread answers requests with nobody calling it, and commits landing inside its
// rounds (held there by a pass-through file system) still let the log start over; frames that land
// in a long log's round are copied by a follow-up round rather than by the writer; a round syncs
// what it copied, and the log before it asks for the catch-up; and a log whose
// rounds never come is still bounded by the committing writer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <sqlite3.h>

#include "db/store.h"
#include "db/wal_checkpoints.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr int64_t kFrameBytes = 4096 + 24;  // a page and its frame header

// A pass-through file system for SQLite that can hold a checkpoint halfway. In write-ahead-log mode
// only checkpoints write the database file; while the gate is armed, the first such write made off
// the test's own thread (a round's) waits until the test lets it go, and disarms the gate. The round
// has by then fixed how much of the log it copies, so a commit landing meanwhile is one committed
// during the round.
struct CheckpointGate {
  std::mutex mutex;
  std::condition_variable changed;
  std::thread::id test_thread = std::this_thread::get_id();
  bool armed = false;
  bool round_waiting = false;
  bool let_go = false;
  std::atomic<int> test_thread_writes{0};  // database-file writes made on the test's own thread
  std::atomic<int> round_database_syncs{0}, round_log_syncs{0};  // syncs made off the test's thread

  void count_sync(bool database, bool log) {
    if (std::this_thread::get_id() == test_thread) return;
    if (database) ++round_database_syncs;
    if (log) ++round_log_syncs;
  }

  void hold_round_here() {
    if (std::this_thread::get_id() == test_thread) ++test_thread_writes;
    std::unique_lock lock(mutex);
    if (!armed || std::this_thread::get_id() == test_thread) return;
    round_waiting = true;
    changed.notify_all();
    changed.wait_for(lock, std::chrono::seconds(10), [&] { return let_go; });
    armed = round_waiting = let_go = false;
  }
  void arm() {
    std::lock_guard lock(mutex);
    armed = true;
  }
  // Lets a held round go and holds no later one.
  void disarm() {
    {
      std::lock_guard lock(mutex);
      armed = false;
      let_go = true;
    }
    changed.notify_all();
  }
  bool a_round_waits() {
    std::lock_guard lock(mutex);
    return round_waiting;
  }
  void let_the_round_go() {
    {
      std::lock_guard lock(mutex);
      let_go = true;
    }
    changed.notify_all();
  }
};

struct GatedVfs {
  sqlite3_vfs vfs;  // first: SQLite hands this back as the sqlite3_vfs*
  sqlite3_vfs* root;
  CheckpointGate* gate;
};

struct GatedFile {
  sqlite3_file base;  // first: SQLite hands this back as the sqlite3_file*
  sqlite3_file* real;
  CheckpointGate* gate;
  bool database;
  bool log;

  static sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<GatedFile*>(f)->real; }
};

const sqlite3_io_methods kGatedMethods = {
    3,
    [](sqlite3_file* f) { return GatedFile::real_of(f)->pMethods->xClose(GatedFile::real_of(f)); },
    [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
      return GatedFile::real_of(f)->pMethods->xRead(GatedFile::real_of(f), b, n, o);
    },
    [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
      auto* gated = reinterpret_cast<GatedFile*>(f);
      if (gated->database) gated->gate->hold_round_here();
      return gated->real->pMethods->xWrite(gated->real, b, n, o);
    },
    [](sqlite3_file* f, sqlite3_int64 n) { return GatedFile::real_of(f)->pMethods->xTruncate(GatedFile::real_of(f), n); },
    [](sqlite3_file* f, int flags) {
      auto* gated = reinterpret_cast<GatedFile*>(f);
      gated->gate->count_sync(gated->database, gated->log);
      return gated->real->pMethods->xSync(gated->real, flags);
    },
    [](sqlite3_file* f, sqlite3_int64* n) {
      return GatedFile::real_of(f)->pMethods->xFileSize(GatedFile::real_of(f), n);
    },
    [](sqlite3_file* f, int l) { return GatedFile::real_of(f)->pMethods->xLock(GatedFile::real_of(f), l); },
    [](sqlite3_file* f, int l) { return GatedFile::real_of(f)->pMethods->xUnlock(GatedFile::real_of(f), l); },
    [](sqlite3_file* f, int* r) {
      return GatedFile::real_of(f)->pMethods->xCheckReservedLock(GatedFile::real_of(f), r);
    },
    [](sqlite3_file* f, int op, void* a) {
      return GatedFile::real_of(f)->pMethods->xFileControl(GatedFile::real_of(f), op, a);
    },
    [](sqlite3_file* f) { return GatedFile::real_of(f)->pMethods->xSectorSize(GatedFile::real_of(f)); },
    [](sqlite3_file* f) {
      return GatedFile::real_of(f)->pMethods->xDeviceCharacteristics(GatedFile::real_of(f));
    },
    [](sqlite3_file* f, int region, int size, int extend, void volatile** p) {
      return GatedFile::real_of(f)->pMethods->xShmMap(GatedFile::real_of(f), region, size, extend, p);
    },
    [](sqlite3_file* f, int offset, int n, int flags) {
      return GatedFile::real_of(f)->pMethods->xShmLock(GatedFile::real_of(f), offset, n, flags);
    },
    [](sqlite3_file* f) { GatedFile::real_of(f)->pMethods->xShmBarrier(GatedFile::real_of(f)); },
    [](sqlite3_file* f, int del) { return GatedFile::real_of(f)->pMethods->xShmUnmap(GatedFile::real_of(f), del); },
    [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) {
      return GatedFile::real_of(f)->pMethods->xFetch(GatedFile::real_of(f), o, n, p);
    },
    [](sqlite3_file* f, sqlite3_int64 o, void* p) {
      return GatedFile::real_of(f)->pMethods->xUnfetch(GatedFile::real_of(f), o, p);
    },
};

int gated_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  auto& gated_vfs = *reinterpret_cast<GatedVfs*>(vfs);
  auto& gated = *reinterpret_cast<GatedFile*>(file);
  gated.real = reinterpret_cast<sqlite3_file*>(&gated + 1);
  gated.gate = gated_vfs.gate;
  gated.database = (flags & SQLITE_OPEN_MAIN_DB) != 0;
  gated.log = (flags & SQLITE_OPEN_WAL) != 0;
  const int rc = gated_vfs.root->xOpen(gated_vfs.root, name, gated.real, flags, out_flags);
  gated.base.pMethods = gated.real->pMethods ? &kGatedMethods : nullptr;
  return rc;
}

class StoreLogCheckpoints : public ::testing::Test {
 public:
  void SetUp() override {
    // Every connection of the test opens through the gate, which stays open unless armed.
    gated_vfs.vfs = *gated_vfs.root;
    gated_vfs.vfs.zName = "checkpoint-gate";
    gated_vfs.vfs.szOsFile = static_cast<int>(sizeof(GatedFile)) + gated_vfs.root->szOsFile;
    gated_vfs.vfs.xOpen = &gated_open;
    ASSERT_EQ(sqlite3_vfs_register(&gated_vfs.vfs, 1), SQLITE_OK);
    auto opened = db::sqlite::Connection::open(file);
    ASSERT_TRUE(opened) << opened.error();
    writer = std::move(*opened);
    ASSERT_TRUE(db::configure_connection(writer));
    ASSERT_TRUE(writer.exec("PRAGMA journal_mode = WAL; CREATE TABLE blobs (b BLOB); INSERT INTO blobs VALUES (x'')"));
    auto checkpoints_opened = db::WalCheckpoints::open(file, {}, &db::configure_connection);
    ASSERT_TRUE(checkpoints_opened) << checkpoints_opened.error();
    checkpoints = std::move(*checkpoints_opened);
    checkpoints->attach(writer);
  }
  void TearDown() override {
    gate.disarm();  // a round that started after the test's last look would wait out its hold
    db::WalCheckpoints::detach(writer);
    checkpoints->close();
    checkpoints.reset();
    writer = db::sqlite::Connection();
    sqlite3_vfs_unregister(&gated_vfs.vfs);
  }

  // One commit that rewrites about 100 pages (the blob's overflow chain; new bytes, since pages
  // that would not change are not written).
  void commit_100_pages() { ASSERT_TRUE(writer.exec("UPDATE blobs SET b = randomblob(400000)")); }

  // Fills the log past a start-over, then runs the requested round on a thread of its own, with
  // commit() landing while the round is held before its first copy.
  void run_long_logs_round_with_commit_inside(const std::function<void()>& commit) {
    while (wal_frames() < db::WalCheckpoints::kRestartFrames + 100) commit_100_pages();
    gate.arm();
    std::thread round([&] { checkpoints->run_requested_round(); });
    for (int w = 0; w < 10000 && !gate.a_round_waits(); ++w) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const bool held = gate.a_round_waits();
    if (held) commit();
    gate.let_the_round_go();
    round.join();
    ASSERT_TRUE(held) << "the round never reached the database file";
  }

  int64_t wal_frames() {
    std::error_code ec;
    auto size = fs::file_size(fs::path(file.string() + "-wal"), ec);
    return ec ? 0 : static_cast<int64_t>(size) / kFrameBytes;
  }

  CheckpointGate gate;
  GatedVfs gated_vfs{{}, sqlite3_vfs_find(nullptr), &gate};
  test_support::TempDir dir;
  fs::path file = dir / "log.db";
  db::sqlite::Connection writer;
  std::unique_ptr<db::WalCheckpoints> checkpoints;
};

TEST_F(StoreLogCheckpoints, ACommitOnlyAsksForARoundAndTheNextWriteAfterItStartsTheLogOver) {
  for (int i = 0; i < 50 && !checkpoints->round_requested(); ++i) commit_100_pages();
  ASSERT_TRUE(checkpoints->round_requested());
  const int64_t asked_at = wal_frames();
  EXPECT_GE(asked_at, db::WalCheckpoints::kRoundFrames);
  EXPECT_LT(asked_at, db::WalCheckpoints::kRoundFrames + 200) << "the commit itself did not checkpoint";
  checkpoints->run_requested_round();
  EXPECT_FALSE(checkpoints->round_requested());
  // The round copied everything, so the log is written from its start again instead of growing.
  for (int i = 0; i < 5; ++i) commit_100_pages();
  EXPECT_EQ(wal_frames(), asked_at);
}

TEST_F(StoreLogCheckpoints, RoundsBesideCommitsThatNeverPauseStillLetTheLogStartOver) {
  // Commits that land while a round runs leave frames it did not copy, and the log cannot start
  // over; a reader's snapshot held across the round stands in for them here. The writer's short
  // catch-up before its next transaction lets the log start over long before the hard bound.
  auto opened = db::sqlite::Connection::open(file);
  ASSERT_TRUE(opened) << opened.error();
  db::sqlite::Connection reader = std::move(*opened);
  ASSERT_TRUE(db::configure_connection(reader));
  int64_t longest = 0;
  for (int i = 0; i < 300; ++i) {
    checkpoints->before_write(writer);
    commit_100_pages();
    if (checkpoints->round_requested()) {
      ASSERT_TRUE(reader.exec("BEGIN; SELECT count(*) FROM blobs"));
      checkpoints->before_write(writer);
      commit_100_pages();
      checkpoints->run_requested_round();
      ASSERT_TRUE(reader.exec("COMMIT"));
    }
    longest = std::max(longest, wal_frames());
  }
  EXPECT_LT(longest, db::WalCheckpoints::kRestartFrames + db::WalCheckpoints::kRoundFrames + 300)
      << "the log did not start over after its rounds";
}

TEST_F(StoreLogCheckpoints, TheRoundsThreadAnswersRequestsAndCommitsDuringItsRoundsStillLetTheLogStartOver) {
  checkpoints->run_rounds_in_background();
  // A request is answered with nobody calling run_requested_round. The rounds' thread may answer it
  // before this thread looks, so a round that already ran counts as the request seen.
  const int rounds_before = checkpoints->completed_rounds();
  for (int i = 0; i < 50 && !checkpoints->round_requested() && checkpoints->completed_rounds() == rounds_before; ++i)
    commit_100_pages();
  ASSERT_TRUE(checkpoints->round_requested() || checkpoints->completed_rounds() > rounds_before) << "no round was asked for";
  test_support::eventually(
      [&] { return !checkpoints->round_requested() && checkpoints->completed_rounds() > rounds_before; });
  EXPECT_FALSE(checkpoints->round_requested()) << "no round ran";
  EXPECT_GT(checkpoints->completed_rounds(), rounds_before) << "no round ran";

  // A commit lands inside each round: SQLite reports the log as it stood when the round began, and
  // the frames committed meanwhile must still bring the writer's catch-up. Without it the log only
  // ever starts over at the hard bound, through the writer's forced checkpoint.
  gate.arm();
  int64_t longest = 0;
  for (int i = 0; i < 300; ++i) {
    checkpoints->before_write(writer);
    const int rounds = checkpoints->completed_rounds();
    commit_100_pages();
    longest = std::max(longest, wal_frames());
    if (!checkpoints->round_requested() && !gate.a_round_waits()) continue;
    // A round with nothing left to copy (the writer's catch-up took it) writes nothing and ends.
    // While a catch-up is due, only the writer's next transaction lets a standing request's round run.
    for (int w = 0; w < 10000 && !gate.a_round_waits() && checkpoints->completed_rounds() == rounds; ++w) {
      checkpoints->before_write(writer);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!gate.a_round_waits()) continue;
    checkpoints->before_write(writer);
    commit_100_pages();
    longest = std::max(longest, wal_frames());
    gate.let_the_round_go();
    for (int w = 0; w < 10000 && checkpoints->completed_rounds() == rounds; ++w)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    gate.arm();  // for the next round
  }
  EXPECT_GE(longest, db::WalCheckpoints::kRestartFrames) << "300 commits of 100 pages fill the log past a start-over";
  EXPECT_LT(longest, db::WalCheckpoints::kLimitFrames) << "the log grew to the hard bound";
}

TEST_F(StoreLogCheckpoints, FramesCommittedDuringALongLogsRoundAreCopiedByAFollowUpRoundNotByTheWritersCatchUp) {
  // A round that 500 frames land in.
  ASSERT_NO_FATAL_FAILURE(run_long_logs_round_with_commit_inside([&] {
    for (int i = 0; i < 5; ++i) commit_100_pages();
  }));

  // The writer's catch-up finds them copied already: it writes nothing into the database file,
  // and its next transaction still starts the log over.
  const int64_t frames = wal_frames();
  gate.test_thread_writes = 0;
  checkpoints->before_write(writer);
  EXPECT_EQ(gate.test_thread_writes.load(), 0) << "the catch-up copied what a follow-up round should have";
  commit_100_pages();
  EXPECT_EQ(wal_frames(), frames) << "the log did not start over";
}

TEST_F(StoreLogCheckpoints, ARoundThatCannotCopyTheWholeLogStillSyncsWhatItCopiedAndTheLogBeforeTheCatchUp) {
  // A round that a small commit lands in: SQLite syncs the database file only after copying the
  // whole log, and the log once, before copying.
  ASSERT_NO_FATAL_FAILURE(run_long_logs_round_with_commit_inside([&] {
    ASSERT_TRUE(writer.exec("INSERT INTO blobs VALUES (x'01')"));
  }));

  // The pages it copied are on disk, and the log up to the catch-up's request.
  EXPECT_EQ(gate.round_database_syncs.load(), 1);
  EXPECT_EQ(gate.round_log_syncs.load(), 2);
  gate.test_thread_writes = 0;
  checkpoints->before_write(writer);
  EXPECT_GT(gate.test_thread_writes.load(), 0) << "the catch-up copies the small commit";
}

TEST_F(StoreLogCheckpoints, WhenNoRoundEverRunsTheCommittingWriterKeepsTheLogBounded) {
  // 40,000 frames' worth of commits with nobody running the rounds they ask for.
  for (int i = 0; i < 400; ++i) commit_100_pages();
  EXPECT_TRUE(checkpoints->round_requested());
  EXPECT_LT(wal_frames(), db::WalCheckpoints::kLimitFrames + 200);
  auto blob = writer.prepare("SELECT length(b) FROM blobs");
  ASSERT_TRUE(blob);
  ASSERT_TRUE(blob->step().value_or(false));
  EXPECT_EQ(blob->int64(0), 400000);
}

}  // namespace
