// The run event journal.
//
// Append: 1 KiB events appended through the store (sequence query, insert, ledger mirror, one
// transaction each) into a journal already holding N events over 1,000 admitted runs, timed against
// a raw single-row-transaction insert loop on the same file and connection in the same run. The
// counter "relative_throughput" is raw time / append time (goal: at least 0.5), and should not fall
// as N grows from 1,000 to 1,000,000.
//
// Replay: a 10,000-event run of 1 KiB events of which 20 carry a 300,000-byte tool output, against a
// raw select of the same rows: only the 20 payloads that hold tool-output keys are parsed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "db/telemetry_db.h"
#include "support/temp_dir.h"

namespace {

constexpr int64_t kRuns = 1000;
constexpr const char* kRawInsert =
    "INSERT INTO agent_run_events (run_id, assistant_node_id, seq, event_type, status, phase, payload, timestamp) "
    "VALUES (?1, ?2, ?3, 'tool_use', NULL, NULL, ?4, 1)";

std::string kib_payload() {
  return R"({"type":"tool_use","toolName":"shell","input":")" + std::string(1024 - 50, 'x') + R"("})";
}

void check(const Status& status) {
  if (!status) throw std::runtime_error(status.error());
}

struct Store {
  test_support::TempDir tmp;
  std::shared_ptr<db::TelemetryDb> db;
};

std::shared_ptr<db::TelemetryDb> open_store(const std::filesystem::path& dir) {
  auto opened = db::TelemetryDb::open(dir);
  if (!opened) throw std::runtime_error(opened.error());
  return *opened;
}

// A store with kRuns ledger rows and `events` journal rows spread evenly over them.
Store& store_with_events(int64_t events) {
  static std::map<int64_t, std::unique_ptr<Store>> stores;
  auto& slot = stores[events];
  if (slot) return *slot;
  slot = std::make_unique<Store>();
  slot->db = open_store(slot->tmp.path());
  check(slot->db->with_connection([&](db::sqlite::Connection& conn) -> Status {
    auto tx = TRY(db::sqlite::Transaction::begin(conn));
    auto runs = TRY(conn.prepare(R"sql(
      WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?1)
      INSERT INTO agent_run_ledger (run_id, assistant_node_id, status, phase, last_seq, started_at, updated_at)
      SELECT 'run-' || i, 'node-' || i, 'running', 'running', ?2 / ?1, 1, 1 FROM n)sql"));
    TRY(runs.bind_all(kRuns, events));
    TRY(runs.run());
    auto journal = TRY(conn.prepare(R"sql(
      WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?1)
      INSERT INTO agent_run_events (run_id, assistant_node_id, seq, event_type, payload, timestamp)
      SELECT 'run-' || (i % ?2), 'node-' || (i % ?2), i / ?2 + 1, 'tool_use', ?3, 1 FROM n)sql"));
    TRY(journal.bind_all(events, kRuns, kib_payload()));
    TRY(journal.run());
    return tx.commit();
  }));
  return *slot;
}

void BM_JournalAppendVsRawInsert(benchmark::State& state) {
  auto& store = store_with_events(state.range(0));
  const std::string payload = kib_payload();
  // The raw loop's best case: one statement prepared up front, reused for every row.
  auto raw = store.db->with_connection([](db::sqlite::Connection& conn) { return conn.prepare(kRawInsert); });
  check(raw.has_value() ? Status() : fail(raw.error()));
  static int64_t raw_seq = 0;  // keeps raw rows unique across repetitions
  using clock = std::chrono::steady_clock;
  clock::duration append_time{}, raw_time{};
  int64_t k = 0;
  for (auto _ : state) {
    std::string run = "run-" + std::to_string(k % kRuns), node = "node-" + std::to_string(k % kRuns);
    ++k;
    auto append = [&] {
      auto seq = store.db->append_agent_run_event(run, node, "tool_use", std::nullopt, std::nullopt, payload);
      if (!seq) throw std::runtime_error(seq.error());
    };
    auto insert_raw = [&] {
      check(store.db->with_connection([&](db::sqlite::Connection& conn) -> Status {
        TRY(conn.exec("BEGIN IMMEDIATE"));
        TRY(raw->reset());
        TRY(raw->bind_all("raw-" + run, node, ++raw_seq, payload));
        TRY(raw->run());
        TRY(raw->reset());
        return conn.exec("COMMIT");
      }));
    };
    // Alternate which goes first so that WAL checkpoints and cache effects fall on both alike.
    auto timed = [](auto&& fn) {
      auto start = clock::now();
      fn();
      return clock::now() - start;
    };
    if (k % 2) {
      append_time += timed(append);
      raw_time += timed(insert_raw);
    } else {
      raw_time += timed(insert_raw);
      append_time += timed(append);
    }
  }
  auto us = [](clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); };
  state.counters["append_us"] = benchmark::Counter(us(append_time), benchmark::Counter::kAvgIterations);
  state.counters["raw_us"] = benchmark::Counter(us(raw_time), benchmark::Counter::kAvgIterations);
  state.counters["relative_throughput"] = us(raw_time) / us(append_time);
}
BENCHMARK(BM_JournalAppendVsRawInsert)->Arg(1'000)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);

Store& replay_store() {
  static std::unique_ptr<Store> store;
  if (store) return *store;
  store = std::make_unique<Store>();
  store->db = open_store(store->tmp.path());
  const std::string plain = kib_payload();
  const std::string with_output =
      R"({"type":"tool_result","toolOutput":")" + std::string(300'000, 'o') + R"(","toolUseId":"t"})";
  for (int i = 0; i < 10'000; ++i) {
    auto seq = store->db->append_agent_run_event("replay", "node", "tool_use", std::nullopt, std::nullopt,
                                                 i % 500 == 0 ? with_output : plain);
    if (!seq) throw std::runtime_error(seq.error());
  }
  return *store;
}

void BM_ReplayRunWithLongToolOutputs(benchmark::State& state) {
  auto& store = replay_store();
  for (auto _ : state) {
    auto events = store.db->list_agent_run_events_after("replay", 0);
    if (!events || events->size() != 10'000) throw std::runtime_error("replay failed");
    benchmark::DoNotOptimize(events);
  }
}
BENCHMARK(BM_ReplayRunWithLongToolOutputs)->Unit(benchmark::kMillisecond);

// The same rows read without bounding: the floor the replay is measured against.
void BM_RawSelectOfTheSameRun(benchmark::State& state) {
  auto& store = replay_store();
  for (auto _ : state) {
    auto rows = store.db->with_connection([](db::sqlite::Connection& conn) -> Result<size_t> {
      auto stmt = TRY(conn.prepare(
          "SELECT run_id, assistant_node_id, seq, event_type, status, phase, payload, timestamp "
          "FROM agent_run_events WHERE run_id = 'replay' AND seq > 0 ORDER BY seq"));
      std::vector<std::string> payloads;
      while (TRY(stmt.step())) payloads.push_back(stmt.text(6));
      return payloads.size();
    });
    if (!rows) throw std::runtime_error(rows.error());
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_RawSelectOfTheSameRun)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
