// The write-ahead log's checkpoints off the commit path: a commit only asks for a round; with
// rounds running beside commits that never pause, the writer's catch-up lets the log start over;
// the rounds' own thread answers requests with nobody calling it; and a log whose rounds never
// come is still bounded by the committing writer.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "db/store.h"
#include "db/wal_checkpoints.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr int64_t kFrameBytes = 4096 + 24;  // a page and its frame header

class StoreLogCheckpoints : public ::testing::Test {
 public:
  void SetUp() override {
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
    db::WalCheckpoints::detach(writer);
    checkpoints->close();
  }

  // One commit that rewrites about 100 pages (the blob's overflow chain; new bytes, since pages
  // that would not change are not written).
  void commit_100_pages() { ASSERT_TRUE(writer.exec("UPDATE blobs SET b = randomblob(400000)")); }

  int64_t wal_frames() {
    std::error_code ec;
    auto size = fs::file_size(fs::path(file.string() + "-wal"), ec);
    return ec ? 0 : static_cast<int64_t>(size) / kFrameBytes;
  }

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
  // A request is answered with nobody calling run_requested_round.
  for (int i = 0; i < 50 && !checkpoints->round_requested(); ++i) commit_100_pages();
  ASSERT_TRUE(checkpoints->round_requested());
  for (int i = 0; i < 500 && checkpoints->round_requested(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(checkpoints->round_requested()) << "no round ran";
  // A commit lands while each round runs: the round copies the log as it stood when it began, and
  // the frames committed meanwhile must still bring the writer's catch-up. Without it the log only
  // ever started over at the hard bound, through the writer's forced checkpoint. Waiting for each
  // round to end keeps the rounds' pace out of the outcome.
  auto wait_for = [&](auto done) {
    for (int w = 0; w < 5000 && !done(); ++w) {
      checkpoints->before_write(writer);  // a due catch-up is what lets the next round run
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  // One pass of 300 commits; the longest log it left (the file keeps the longest log's size).
  auto longest_log_of_a_pass = [&] {
    int64_t longest = 0;
    for (int i = 0; i < 300; ++i) {
      checkpoints->before_write(writer);
      const int rounds = checkpoints->completed_rounds();
      commit_100_pages();
      longest = std::max(longest, wal_frames());
      if (!checkpoints->round_requested()) continue;
      wait_for([&] { return !checkpoints->round_requested(); });
      checkpoints->before_write(writer);
      commit_100_pages();
      longest = std::max(longest, wal_frames());
      wait_for([&] { return checkpoints->completed_rounds() != rounds; });
    }
    return longest;
  };
  // A disk stalled by other work can hold a round back until the bound comes near; without the
  // catch-up every pass reaches it, so up to three passes (in fresh files) tell the two apart.
  int64_t longest = longest_log_of_a_pass();
  for (int pass = 1; pass < 3 && longest >= db::WalCheckpoints::kLimitFrames; ++pass) {
    checkpoints->before_write(writer);
    ASSERT_TRUE(writer.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
    longest = longest_log_of_a_pass();
  }
  EXPECT_GE(longest, db::WalCheckpoints::kRestartFrames) << "300 commits of 100 pages fill the log past a start-over";
  EXPECT_LT(longest, db::WalCheckpoints::kLimitFrames) << "the log grew to the hard bound";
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
