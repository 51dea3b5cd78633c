#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <numeric>
#include <thread>

#include "db/journal/journal.h"
#include "db/payload/tool_output.h"
#include "ledger_fixture.h"
#include "support/eventually.h"
#include "support/run_command.h"

using common::OrderedJson;

class LedgerJournal : public ledger_test::LedgerFixture {
 protected:
  int64_t append(const std::string& run, const std::string& payload = "{}",
                 const std::optional<std::string>& status = std::nullopt) {
    auto seq = db::journal::append_agent_run_event(*store, run, "n-" + run, "tool_use", status, std::nullopt, payload);
    EXPECT_TRUE(seq) << seq.error();
    return seq ? *seq : -1;
  }

  std::vector<int64_t> seqs_after(const std::string& run, int64_t after) {
    auto events = read(db::journal::list_agent_run_events_after, run, after);
    EXPECT_TRUE(events) << events.error();
    std::vector<int64_t> seqs;
    if (events)
      for (const auto& e : *events) seqs.push_back(e.seq);
    return seqs;
  }
};

TEST_F(LedgerJournal, NumbersEventsPerRunAndMirrorsLastSeq) {
  admit("admitted", "n-admitted");
  clock->advance_millis(3000);
  EXPECT_EQ(append("admitted"), 2);
  EXPECT_TRUE(ledger_test::has_fields(row_json("n-admitted"), {{"lastSeq", 2}, {"updatedAt", kStart + 3}}));
  // Within the same second only last_seq moves; the next second moves updated_at as well.
  clock->advance_millis(400);
  EXPECT_EQ(append("admitted"), 3);
  EXPECT_TRUE(ledger_test::has_fields(row_json("n-admitted"), {{"lastSeq", 3}, {"updatedAt", kStart + 3}}));
  clock->advance_millis(700);
  EXPECT_EQ(append("admitted"), 4);
  EXPECT_TRUE(ledger_test::has_fields(row_json("n-admitted"), {{"lastSeq", 4}, {"updatedAt", kStart + 4}}));

  // Runs without a ledger row are journalled all the same, and numbered independently.
  EXPECT_EQ(append("loose"), 1);
  EXPECT_EQ(append("other"), 1);
  EXPECT_EQ(append("loose"), 2);
  EXPECT_EQ(append("loose"), 3);
  EXPECT_EQ(count("agent_run_ledger"), 1);

  EXPECT_EQ(seqs_after("loose", 0), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(seqs_after("loose", 1), (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(seqs_after("loose", 3), std::vector<int64_t>{});
  EXPECT_EQ(seqs_after("never", 0), std::vector<int64_t>{});

  auto events = read(db::journal::list_agent_run_events_after, "loose", int64_t{2});
  ASSERT_TRUE(events);
  EXPECT_EQ(db::to_json(events->at(0)),
            (OrderedJson{{"runId", "loose"}, {"assistantNodeId", "n-loose"}, {"seq", 3}, {"eventType", "tool_use"},
                         {"status", nullptr}, {"phase", nullptr}, {"payload", "{}"}, {"timestamp", kStart + 4}}));
}

// A batch numbers its events on from the run's last, keeps each one's columns, and leaves the ledger
// as the same appends one by one would; an empty batch writes nothing.
TEST_F(LedgerJournal, ABatchAppendsInOrderAndMirrorsItsLastNumberOnce) {
  admit("batched", "n-batched");
  append("batched");
  clock->advance_millis(2000);
  const std::vector<db::journal::JournalAppend> batch = {
      {"message_delta", std::nullopt, std::nullopt, R"({"n":1})"},
      {"stop", std::string("completed"), std::string("terminal"), R"({"n":2})"},
      {"message_delta", std::nullopt, std::nullopt, R"({"n":3})"}};
  auto first = store->write([&](db::Tx& tx) {
    return db::journal::append_agent_run_events(tx, "batched", "n-batched", batch);
  });
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, 3);
  EXPECT_EQ(seqs_after("batched", 0), (std::vector<int64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(text("SELECT group_concat(seq || ':' || event_type || ':' || COALESCE(status, '-') || ':' || payload, ' ') "
                 "FROM (SELECT * FROM agent_run_events WHERE run_id = 'batched' AND seq > 2 ORDER BY seq)"),
            R"(3:message_delta:-:{"n":1} 4:stop:completed:{"n":2} 5:message_delta:-:{"n":3})");
  EXPECT_TRUE(ledger_test::has_fields(row_json("n-batched"), {{"lastSeq", 5}, {"updatedAt", kStart + 2}}));

  auto none = store->write([&](db::Tx& tx) {
    return db::journal::append_agent_run_events(tx, "batched", "n-batched", {});
  });
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, 6);
  EXPECT_EQ(seqs_after("batched", 5), std::vector<int64_t>{});
  EXPECT_TRUE(ledger_test::has_fields(row_json("n-batched"), {{"lastSeq", 5}}));
}

TEST_F(LedgerJournal, ReplayBoundsToolOutputsButNeverTheStoredRow) {
  std::string long_output(300'000, 'x');
  std::string with_output = R"({"toolOutput":")" + long_output + R"(","type":"tool_result"})";
  std::string spaced = R"({"type": "message",  "content": ")" + long_output + R"("})";
  append("r", with_output);
  append("r", spaced);

  auto events = read(db::journal::list_agent_run_events_after, "r", int64_t{0});
  ASSERT_TRUE(events) << events.error();
  auto bounded = common::Json::parse(events->at(0).payload);
  EXPECT_EQ(bounded["toolOutput"], tool_output::bound_tool_output(long_output));
  EXPECT_EQ(bounded["type"], "tool_result");
  EXPECT_EQ(events->at(1).payload, spaced);
  EXPECT_EQ(text("SELECT payload FROM agent_run_events WHERE run_id = 'r' AND seq = 1"), with_output);
}

TEST_F(LedgerJournal, ReplayGivesAPayloadNestedTooDeepToParseBackAsStored) {
  // It names a tool-output key, so the bounding pass tries to parse it; the parse refuses the depth.
  const std::string deep =
      R"({"type":"tool_result","toolOutput":)" + std::string(150'000, '[') + std::string(150'000, ']') + "}";
  append("r", deep);
  append("r", R"({"type":"tool_result","toolOutput":"ok"})");
  auto events = read(db::journal::list_agent_run_events_after, "r", int64_t{0});
  ASSERT_TRUE(events) << events.error();
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ(events->at(0).payload, deep);
  EXPECT_EQ(events->at(1).payload, R"({"type":"tool_result","toolOutput":"ok"})");
}

TEST_F(LedgerJournal, ConcurrentAppendsLeaveNoDuplicateOrGap) {
  admit("r", "n-r");
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> threads;
  std::vector<std::vector<int64_t>> got(kThreads);
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto seq = db::journal::append_agent_run_event(*store, "r", "n-r", "tool_use", std::nullopt, std::nullopt, "{}");
        got[t].push_back(seq ? *seq : -1);
      }
    });
  for (auto& t : threads) t.join();

  std::vector<int64_t> all;
  for (const auto& g : got) all.insert(all.end(), g.begin(), g.end());
  std::sort(all.begin(), all.end());
  std::vector<int64_t> expected(kThreads * kEach);
  std::iota(expected.begin(), expected.end(), 2);  // event 1 is admission's
  EXPECT_EQ(all, expected);
  EXPECT_EQ(row_json("n-r")["lastSeq"], kThreads * kEach + 1);
}

TEST_F(LedgerJournal, AnotherProcessHoldingTheWriteLockMakesAppendWaitThenFail) {
  append("r");
  std::string file = (dir.path() / "telemetry.db").string();
  // The other process holds the lock until the append has given up (or, should the test fail
  // first, for two minutes at most), however long the machine takes to get there.
  const std::string released = (dir.path() / "released").string();
  std::ofstream(dir.path() / "hold.sh") << "i=0; while [ ! -e '" << released
                                        << "' ] && [ $i -lt 2400 ]; do sleep 0.05; i=$((i+1)); done\n";
  // The program waits for the lock rather than failing at once (its own busy timeout is none),
  // since the probe below takes the lock for an instant now and then while it looks.
  std::thread holder([&] {
    test_support::run_command({"sqlite3", file}, ".timeout 120000\nBEGIN IMMEDIATE;\n.shell sh '" +
                                                     (dir.path() / "hold.sh").string() + "'\nROLLBACK;\n");
  });
  // Wait until the other process really holds the lock.
  auto probe = db::sqlite::Connection::open(file);
  const bool locked = probe && test_support::eventually([&] {
    if (!probe->exec("BEGIN IMMEDIATE")) return true;
    (void)probe->exec("ROLLBACK");
    return false;
  });

  auto started = std::chrono::steady_clock::now();
  auto seq = db::journal::append_agent_run_event(*store, "r", "n-r", "tool_use", std::nullopt, std::nullopt, "{}");
  auto waited = std::chrono::steady_clock::now() - started;
  std::ofstream(released).close();
  holder.join();

  ASSERT_TRUE(locked);
  ASSERT_FALSE(seq);
  EXPECT_EQ(seq.error(), "database is locked");
  EXPECT_GE(waited, std::chrono::seconds(4));  // the store's busy timeout is 5 s
  // Nothing was left behind, and the next append continues the numbering.
  EXPECT_EQ(count("agent_run_events"), 1);
  EXPECT_EQ(append("r"), 2);
}
