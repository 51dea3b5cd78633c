// The file system that sends a commit's log writes in one call: every commit, small or larger than
// the pieces and the hold limit, is in the log file for other connections (and for a process that
// dies right after it) the moment it returns; a transaction rolled back after spilling into the
// log leaves nothing behind; and a log write that fails fails the commit.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <sqlite3.h>

#include "db/batched_log_vfs.h"
#include "db/sqlite.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

db::sqlite::Connection open_connection(const fs::path& file, const char* vfs) {
  auto opened = db::sqlite::Connection::open(file, vfs);
  EXPECT_TRUE(opened) << opened.error();
  EXPECT_TRUE(opened->exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"));
  return std::move(*opened);
}

// (rows, total bytes) of the blobs table, read by conn.
std::pair<int64_t, int64_t> blobs_seen_by(db::sqlite::Connection& conn) {
  auto stmt = conn.prepare("SELECT count(*), coalesce(sum(length(b)), 0) FROM blobs");
  EXPECT_TRUE(stmt);
  auto stepped = stmt->step();
  EXPECT_TRUE(stepped && *stepped);
  return {stmt->int64(0), stmt->int64(1)};
}

class BatchedLog : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(db::sqlite::batched_log_vfs(), nullptr);
    writer = open_connection(file, db::sqlite::batched_log_vfs());
    ASSERT_TRUE(writer.exec("CREATE TABLE blobs (b BLOB)"));
    reader = open_connection(file, nullptr);
  }

  test_support::TempDir dir;
  fs::path file = dir / "log.db";
  db::sqlite::Connection writer;
  db::sqlite::Connection reader;
};

TEST_F(BatchedLog, EveryCommitIsInTheLogForOtherConnectionsWhenItReturns) {
  // One page; past one write piece (~124 KiB); past the hold limit (1 MiB); many small rows.
  const struct {
    const char* name;
    const char* sql;
    int64_t rows;
    int64_t bytes;
  } cases[] = {
      {"one row", "INSERT INTO blobs VALUES (randomblob(100))", 1, 100},
      {"past a piece", "INSERT INTO blobs VALUES (randomblob(300000))", 1, 300'000},
      {"past the hold limit", "INSERT INTO blobs VALUES (randomblob(3000000))", 1, 3'000'000},
      {"many rows",
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
       "INSERT INTO blobs SELECT randomblob(500) FROM n",
       2000, 1'000'000},
  };
  int64_t rows = 0, bytes = 0;
  for (const auto& c : cases) {
    ASSERT_TRUE(writer.exec(c.sql)) << c.name;
    rows += c.rows;
    bytes += c.bytes;
    EXPECT_EQ(blobs_seen_by(reader), std::make_pair(rows, bytes)) << c.name;
  }
  // A checkpoint from the other connection copies every frame; the file then holds it all.
  ASSERT_TRUE(reader.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  auto fresh = open_connection(file, nullptr);
  EXPECT_EQ(blobs_seen_by(fresh), std::make_pair(rows, bytes));
  auto check = fresh.prepare("PRAGMA integrity_check");
  ASSERT_TRUE(check && *check->step());
  EXPECT_EQ(check->text(0), "ok");
}

TEST_F(BatchedLog, ACommitSurvivesAProcessThatDiesRightAfterIt) {
  // The child starts with no connection of the parent's open (SQLite's lock records are per process).
  writer = db::sqlite::Connection();
  reader = db::sqlite::Connection();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Nothing is closed: the process ends the moment the commit returns.
    sqlite3* raw = nullptr;
    if (sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE, db::sqlite::batched_log_vfs()) != SQLITE_OK) _exit(2);
    const int rc = sqlite3_exec(raw,
                                "PRAGMA synchronous = NORMAL; BEGIN; INSERT INTO blobs VALUES (randomblob(7000)); "
                                "INSERT INTO blobs VALUES (randomblob(200000)); COMMIT;",
                                nullptr, nullptr, nullptr);
    _exit(rc == SQLITE_OK ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  auto after = open_connection(file, nullptr);
  EXPECT_EQ(blobs_seen_by(after), std::make_pair(int64_t{2}, int64_t{207'000}));
}

TEST_F(BatchedLog, ATransactionRolledBackAfterSpillingLeavesNothingBehind) {
  // A tiny page cache makes the large insert spill its pages into the log before it ends.
  ASSERT_TRUE(writer.exec("PRAGMA cache_size = 10; INSERT INTO blobs VALUES (randomblob(1000))"));
  ASSERT_TRUE(writer.exec("BEGIN; INSERT INTO blobs VALUES (randomblob(2000000)); "
                          "INSERT INTO blobs SELECT randomblob(3000) FROM blobs;"));
  ASSERT_TRUE(writer.exec("ROLLBACK"));
  EXPECT_EQ(blobs_seen_by(reader), std::make_pair(int64_t{1}, int64_t{1000}));
  ASSERT_TRUE(writer.exec("INSERT INTO blobs VALUES (randomblob(5000))"));
  EXPECT_EQ(blobs_seen_by(reader), std::make_pair(int64_t{2}, int64_t{6000}));
  ASSERT_TRUE(reader.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  EXPECT_EQ(blobs_seen_by(writer), std::make_pair(int64_t{2}, int64_t{6000}));
}

// The default file system's log files, with their writes failing while `failing` is set.
bool failing = false;
const sqlite3_io_methods* log_methods = nullptr;
sqlite3_io_methods failing_log_methods;
sqlite3_vfs failing_vfs;
sqlite3_vfs* unix_vfs = nullptr;

int failing_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  const int rc = unix_vfs->xOpen(unix_vfs, name, file, flags, out_flags);
  if (rc == SQLITE_OK && (flags & SQLITE_OPEN_WAL) && file->pMethods) {
    log_methods = file->pMethods;
    failing_log_methods = *log_methods;
    failing_log_methods.xWrite = [](sqlite3_file* f, const void* data, int n, sqlite3_int64 offset) {
      return failing ? SQLITE_IOERR_WRITE : log_methods->xWrite(f, data, n, offset);
    };
    file->pMethods = &failing_log_methods;
  }
  return rc;
}

TEST_F(BatchedLog, ALogWriteThatFailsFailsTheCommit) {
  writer = db::sqlite::Connection();
  unix_vfs = sqlite3_vfs_find(nullptr);
  failing_vfs = *unix_vfs;
  failing_vfs.zName = "failing-log-writes";
  failing_vfs.xOpen = &failing_open;
  ASSERT_EQ(sqlite3_vfs_register(&failing_vfs, 1), SQLITE_OK);
  // The batched file system passes its files to the default one, now the failing one.
  writer = open_connection(file, db::sqlite::batched_log_vfs());
  ASSERT_TRUE(writer.exec("INSERT INTO blobs VALUES (randomblob(10))"));
  failing = true;
  auto failed = writer.exec("INSERT INTO blobs VALUES (randomblob(20))");
  failing = false;
  sqlite3_vfs_unregister(&failing_vfs);
  EXPECT_FALSE(failed);
  EXPECT_EQ(blobs_seen_by(reader), std::make_pair(int64_t{1}, int64_t{10}));
  writer = db::sqlite::Connection();
}

}  // namespace
