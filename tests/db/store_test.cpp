// The store's own contract: transactions around callbacks, exceptions as errors, readers beside a
// writer, writers served in the order they came, group commit, a bounded write-ahead log and closing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "db/journal/journal.h"
#include "db/wal_checkpoints.h"
#include "support/store_fixture.h"
#include "support/eventually.h"
#include "support/process_probe.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Store : public test_support::StoreFixture {
 public:
  void SetUp() override {
    StoreFixture::SetUp();
    exec_script("CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT NOT NULL)");
  }

  static Status insert_note(db::Tx& tx, const std::string& body) {
    auto stmt = TRY(tx.conn().prepare("INSERT INTO notes (body) VALUES (?1)"));
    TRY(stmt.bind_all(body));
    TRY(stmt.run());
    return {};
  }

  std::string notes() {
    return text("SELECT COALESCE(group_concat(body, ','), '') FROM (SELECT body FROM notes ORDER BY id)").value_or("");
  }

  int64_t wal_bytes() {
    std::error_code ec;
    auto size = fs::file_size(fs::path(db_file().string() + "-wal"), ec);
    return ec ? 0 : static_cast<int64_t>(size);
  }
};

TEST_F(Store, AValueCommitsAndAnErrorRollsBack) {
  ASSERT_TRUE(store->write([](db::Tx& tx) { return insert_note(tx, "kept"); }));
  auto refused = store->write([](db::Tx& tx) -> Result<int> {
    TRY(insert_note(tx, "undone"));
    return fail("changed my mind");
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "changed my mind");
  auto broken = store->write([](db::Tx& tx) -> Status {
    TRY(insert_note(tx, "undone too"));
    return tx.conn().exec("INSERT INTO no_such_table VALUES (1)");
  });
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "no such table: no_such_table");
  EXPECT_EQ(notes(), "kept");
}

TEST_F(Store, AnExceptionInACallbackIsAnErrorAndTheStoreStaysUsable) {
  struct Case {
    const char* name;
    std::function<Status()> call;
  };
  const Case cases[] = {
      {"write", [&] {
         return store->write([](db::Tx& tx) -> Status {
           TRY(insert_note(tx, "lost"));
           throw std::runtime_error("boom");
         });
       }},
      {"grouped write", [&] {
         return store->write_grouped([](db::Tx& tx) -> Status {
           TRY(insert_note(tx, "lost"));
           throw std::runtime_error("boom");
         });
       }},
      {"read", [&] { return store->read([](db::ReadTx&) -> Status { throw std::runtime_error("boom"); }); }},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto failed = c.call();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Store transaction failed: boom");
    // Every kind of call still works afterwards, and nothing of the failed one was kept.
    const std::string body = "after-" + std::to_string(i++);
    ASSERT_TRUE(store->write([&](db::Tx& tx) { return insert_note(tx, body); }));
    ASSERT_TRUE(store->write_grouped([&](db::Tx& tx) { return insert_note(tx, body + "g"); }));
  }
  EXPECT_EQ(notes(), "after-0,after-0g,after-1,after-1g,after-2,after-2g");
}

TEST_F(Store, AWriteInsideAWriteIsRefusedInsteadOfWaitingForItself) {
  auto outer = store->write([&](db::Tx& tx) -> Status {
    TRY(insert_note(tx, "outer"));
    auto inner = store->write([](db::Tx& tx) { return insert_note(tx, "inner"); });
    EXPECT_EQ(inner.error(), db::kNestedWriteMessage);
    auto grouped = store->write_grouped([](db::Tx& tx) { return insert_note(tx, "inner"); });
    EXPECT_EQ(grouped.error(), db::kNestedWriteMessage);
    return {};
  });
  ASSERT_TRUE(outer) << outer.error();
  EXPECT_EQ(notes(), "outer");
}

TEST_F(Store, AReaderAnswersWhileAWriteIsHeldOpen) {
  ASSERT_TRUE(store->write([](db::Tx& tx) { return insert_note(tx, "committed"); }));
  std::promise<void> written, release;
  auto release_future = release.get_future();
  std::thread writer([&] {
    auto status = store->write([&](db::Tx& tx) -> Status {
      TRY(insert_note(tx, "pending"));
      written.set_value();
      // Holds the writer until the reader has answered (bounded, so a fault cannot hang the test).
      release_future.wait_for(120s);
      return {};
    });
    EXPECT_TRUE(status) << status.error();
  });
  written.get_future().wait();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(notes(), "committed");  // the last committed state, without waiting for the writer
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);  // not the writer's two minutes
  release.set_value();
  writer.join();
  EXPECT_EQ(notes(), "committed,pending");
}

TEST_F(Store, GroupedWritesFromManyThreadsEachCommitOrRollBackAlone) {
  constexpr int kThreads = 16, kEach = 40;
  std::vector<std::thread> threads;
  std::atomic<int> refused{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const bool fails = i % 10 == 0;
        auto status = store->write_grouped([&](db::Tx& tx) -> Status {
          TRY(insert_note(tx, fails ? "refused" : "t" + std::to_string(t)));
          if (fails) return fail("refused");
          return {};
        });
        if (!status) {
          ++refused;
          continue;
        }
        // Answered only after the commit: this thread's own row is visible to a reader now.
        if (integer("SELECT count(*) FROM notes WHERE body = 't" + std::to_string(t) + "'") < 1)
          ADD_FAILURE() << "answered before the commit";
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(refused.load(), kThreads * kEach / 10);
  EXPECT_EQ(count("notes"), kThreads * kEach * 9 / 10);
  EXPECT_EQ(integer("SELECT count(*) FROM notes WHERE body = 'refused'"), 0);
}

// A caller writing in a loop lets go of the writer connection between its transactions and asks
// for it again at once. A caller that waits meanwhile writes next: the loop finishes the write it
// was in, and its following writes wait behind the waiter (for a loop of plain writes, and for one
// of grouped writes, whose caller leads a group of its own each time).
TEST_F(Store, AWriterInALoopCannotPassOverAWaitingOne) {
  // The loop stops here, so that a waiter passed over still gets to write and the test ends.
  constexpr int kLoopWrites = 200;
  // A plain mutex hands the waiter its turn in time now and then, in every round only rarely.
  constexpr int kRounds = 3;
  for (const bool grouped : {false, true})
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(std::string(grouped ? "a loop of grouped writes" : "a loop of plain writes") + ", round " +
                   std::to_string(round));
      exec("DELETE FROM notes");
      std::promise<void> holding, release;
      std::shared_future<void> released = release.get_future().share();
      std::atomic<bool> waiter_wrote{false};
      int64_t loop_rows_before_waiter = -1;
      std::jthread looper([&] {
        for (int i = 0; i < kLoopWrites && !waiter_wrote; ++i) {
          const auto body = [&](db::Tx& tx) -> Status {
            TRY(insert_note(tx, "loop"));
            if (i == 0) {
              // Holds the writer connection while the waiter comes (bounded, so a fault cannot hang
              // the test).
              holding.set_value();
              released.wait_for(120s);
            }
            return {};
          };
          auto status = grouped ? store->write_grouped(body) : store->write(body);
          EXPECT_TRUE(status) << status.error();
        }
      });
      holding.get_future().wait();
      std::jthread waiter([&] {
        auto status = store->write([&](db::Tx& tx) -> Status {
          auto counted = TRY(tx.conn().prepare("SELECT count(*) FROM notes WHERE body = 'loop'"));
          TRY(counted.step());
          loop_rows_before_waiter = TRY(counted.required_int64(0));
          return insert_note(tx, "waiter");
        });
        EXPECT_TRUE(status) << status.error();
        waiter_wrote = true;
      });
      const bool waiting = test_support::eventually([&] { return store->writers_waiting() == 1; });
      release.set_value();
      waiter.join();
      looper.join();
      ASSERT_TRUE(waiting) << "the waiter never queued for the writer connection";
      EXPECT_EQ(loop_rows_before_waiter, 1) << "the loop wrote again before the caller that waited";
    }
}

TEST_F(Store, TheWriteAheadLogStaysSmallUnderManyAppends) {
  // Each append commits, about 30,000 log frames in all; the store's checkpoint rounds copy the
  // log back and it is reused instead of growing by every transaction.
  const std::string payload(400, 'p');
  for (int i = 0; i < 6000; ++i) {
    auto seq = db::journal::append_agent_run_event(*store, "run-" + std::to_string(i % 7), "node", "tool_use",
                                                   std::nullopt, std::nullopt, payload);
    ASSERT_TRUE(seq) << seq.error();
    if (i % 500 == 0) {
      ASSERT_GE(count("agent_run_events"), 1);  // readers come and go meanwhile
    }
  }
  EXPECT_EQ(count("agent_run_events"), 6000);
  // The commit that crosses the bound checkpoints on the writer, so the log may end one commit of
  // a few frames beyond it when the rounds fall behind (a loaded machine), never further.
  constexpr int64_t kFrameBytes = 4096 + 24;
  constexpr int64_t kOneCommitFrames = 64;
  EXPECT_LT(wal_bytes(), (db::WalCheckpoints::kLimitFrames + kOneCommitFrames) * kFrameBytes)
      << "the log grew past its hard bound";
}

TEST_F(Store, ClosingCheckpointsTheLogAndLaterCallsFail) {
  ASSERT_TRUE(store->write([](db::Tx& tx) { return insert_note(tx, "durable"); }));
  ASSERT_TRUE(store->close());
  EXPECT_EQ(wal_bytes(), 0) << "everything is in the database file";
  EXPECT_EQ(store->write([](db::Tx& tx) { return insert_note(tx, "late"); }).error(), db::kStoreClosedMessage);
  EXPECT_EQ(store->read([](db::ReadTx&) -> Status { return {}; }).error(), db::kStoreClosedMessage);
  EXPECT_TRUE(store->close()) << "a second close does nothing";
  // The file alone, without its log, holds the committed rows.
  fs::remove(fs::path(db_file().string() + "-wal"));
  EXPECT_EQ(query("SELECT body FROM notes"), "durable\n");
}

// A store closed by the application's stop fails later calls with the stop's text: the work that
// meets it was cut short by the stop, not broken.
TEST_F(Store, ClosingWithATextFailsLaterCallsWithIt) {
  const std::string text = "The application is shutting down.";
  ASSERT_TRUE(store->close(text));
  EXPECT_EQ(store->write([](db::Tx& tx) { return insert_note(tx, "late"); }).error(), text);
  EXPECT_EQ(store->write_grouped([](db::Tx& tx) { return insert_note(tx, "late"); }).error(), text);
  EXPECT_EQ(store->read([](db::ReadTx&) -> Status { return {}; }).error(), text);
}

// A pipe in the place of the store's file or one of its companions (which SQLite reads with
// blocking calls: a journal it finds is read as a hot one) fails the opening with a clear message
// instead of holding it, and with it the application's start, for good. The opening runs in a child
// process, so a hold fails the test instead of hanging it.
TEST(StartupFileReads, APipeInThePlaceOfTheStoresFilesFailsTheOpening) {
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    test_support::TempDir dir;
    ASSERT_TRUE(db::Store::open(dir.path())) << suffix;
    const fs::path file = (dir.path() / db::kStoreFileName).string() + suffix;
    fs::remove(file);
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0) << suffix;
    const std::string expected = "Could not open " + (dir.path() / db::kStoreFileName).string() + ": " +
                                 file.string() + " is not a regular file";
    const auto refused = test_support::exit_status_in_child(
        [&] {
          auto opened = db::Store::open(dir.path());
          return !opened && opened.error() == expected ? 0 : 1;
        },
        60s);
    ASSERT_TRUE(refused) << "opening the store with a pipe at " << suffix << " did not return";
    EXPECT_EQ(*refused, 0) << "not refused with the message: " << suffix;
  }
}

}  // namespace
