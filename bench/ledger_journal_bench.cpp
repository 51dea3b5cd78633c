// The run event journal.
//
// Append: 1 KiB events appended through the store (sequence query, insert, ledger mirror, one
// transaction each) into a journal already holding N events over 1,000 admitted runs, timed against
// a raw single-row-transaction insert loop on the same file in the same run. The counter
// "relative_throughput" is raw time / append time (goal: at least 0.5), and should not fall as N
// grows from 1,000 to 1,000,000.
//
// Grouped append: the same events appended from 1, 4 and 16 threads at once, each thread streaming
// its own run (each append answered only after its commit), against the raw single-row insert loop
// on one thread in the same run.
// "vs_raw" is the aggregate append rate / the raw rate; it should grow with the writers (group
// commit) and reach at least 2 at 16 writers.
//
// Read under load: the p99 of a one-row read while 8 threads append, against the same read on an
// idle store ("p99_ratio", goal: at most 5).
//
// Replay: a 10,000-event run of 1 KiB events of which 20 carry a 300,000-byte tool output, against a
// raw select of the same rows: only the 20 payloads that hold tool-output keys are parsed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <utility>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "db/journal/journal.h"
#include "db/ledger/ledger.h"
#include "db/store.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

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

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct StoreDir {
  test_support::TempDir tmp;
  std::shared_ptr<db::Store> store;
};

std::shared_ptr<db::Store> open_store(const std::filesystem::path& dir) {
  auto opened = db::Store::open(dir);
  if (!opened) throw std::runtime_error(opened.error());
  return *opened;
}

// A second connection on the store's file, configured as the store's own: the raw loop's floor.
db::sqlite::Connection raw_connection(const db::Store& store) {
  auto conn = db::sqlite::Connection::open(store.path());
  if (!conn) throw std::runtime_error(conn.error());
  check(db::configure_connection(*conn));
  return std::move(*conn);
}

// The raw loop: one prepared statement, one single-row IMMEDIATE transaction per row.
class RawInserter {
 public:
  explicit RawInserter(const db::Store& store) : conn_(raw_connection(store)) {
    auto stmt = conn_.prepare(kRawInsert);
    if (!stmt) throw std::runtime_error(stmt.error());
    stmt_ = std::move(*stmt);
  }
  void insert(const std::string& run, const std::string& node, const std::string& payload) {
    check(conn_.exec("BEGIN IMMEDIATE"));
    check(stmt_.bind_all("raw-" + run, node, ++seq_, payload));
    if (auto ran = stmt_.run(); !ran) throw std::runtime_error(ran.error());
    check(stmt_.reset());
    check(conn_.exec("COMMIT"));
  }

 private:
  db::sqlite::Connection conn_;
  db::sqlite::Statement stmt_;
  inline static int64_t seq_ = 0;  // keeps raw rows unique across repetitions
};

// A store with kRuns ledger rows and `events` journal rows spread evenly over them. Stores of
// different `copy` numbers are alike but separate files, so two sides of a comparison each pay
// their own write-ahead log and checkpoints.
StoreDir& store_with_events(int64_t events, int copy = 0) {
  static std::map<std::pair<int64_t, int>, std::unique_ptr<StoreDir>> stores;
  auto& slot = stores[{events, copy}];
  if (slot) return *slot;
  slot = std::make_unique<StoreDir>();
  slot->store = open_store(slot->tmp.path());
  check(slot->store->write([&](db::Tx& tx) -> Status {
    auto runs = TRY(tx.conn().prepare(R"sql(
      WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?1)
      INSERT INTO agent_run_ledger (run_id, assistant_node_id, status, phase, last_seq, started_at, updated_at)
      SELECT 'run-' || i, 'node-' || i, 'running', 'running', ?2 / ?1, 1, 1 FROM n)sql"));
    TRY(runs.bind_all(kRuns, events));
    TRY(runs.run());
    auto journal = TRY(tx.conn().prepare(R"sql(
      WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?1)
      INSERT INTO agent_run_events (run_id, assistant_node_id, seq, event_type, payload, timestamp)
      SELECT 'run-' || (i % ?2), 'node-' || (i % ?2), i / ?2 + 1, 'tool_use', ?3, 1 FROM n)sql"));
    TRY(journal.bind_all(events, kRuns, kib_payload()));
    TRY(journal.run());
    return {};
  }));
  return *slot;
}

Result<int64_t> append(db::Store& store, int64_t k, const std::string& payload) {
  const std::string run = "run-" + std::to_string(k % kRuns), node = "node-" + std::to_string(k % kRuns);
  return db::journal::append_agent_run_event(store, run, node, "tool_use", std::nullopt, std::nullopt, payload);
}

void BM_JournalAppendVsRawInsert(benchmark::State& state) {
  auto& dir = store_with_events(state.range(0));
  const std::string payload = kib_payload();
  RawInserter raw(*store_with_events(state.range(0), 1).store);
  Clock::duration append_time{}, raw_time{};
  int64_t k = 0;
  for (auto _ : state) {
    const int64_t i = k++;
    auto appended = [&] {
      if (auto seq = append(*dir.store, i, payload); !seq) throw std::runtime_error(seq.error());
    };
    auto inserted = [&] { raw.insert("run-" + std::to_string(i % kRuns), "node-" + std::to_string(i % kRuns), payload); };
    // Each side writes its own file (its own checkpoints); alternating which goes first spreads
    // cache effects over both alike.
    auto timed = [](auto&& fn) {
      auto start = Clock::now();
      fn();
      return Clock::now() - start;
    };
    if (k % 2) {
      append_time += timed(appended);
      raw_time += timed(inserted);
    } else {
      raw_time += timed(inserted);
      append_time += timed(appended);
    }
  }
  state.counters["append_us"] = benchmark::Counter(micros(append_time), benchmark::Counter::kAvgIterations);
  state.counters["raw_us"] = benchmark::Counter(micros(raw_time), benchmark::Counter::kAvgIterations);
  state.counters["relative_throughput"] = micros(raw_time) / micros(append_time);
}
BENCHMARK(BM_JournalAppendVsRawInsert)->Arg(1'000)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);

// Appends per second from `writers` threads, each streaming `each` events of its own run (as a
// run's reader does; the runs lie apart in the indexes, as random run ids do) and waiting for each
// append's answer, which comes after its commit.
double grouped_append_rate(db::Store& store, int writers, int each, const std::string& payload) {
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int w = 0; w < writers; ++w)
    threads.emplace_back([&, w] {
      for (int i = 0; i < each; ++i)
        if (!append(store, w * 61, payload)) failed = true;
    });
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed) throw std::runtime_error("an append failed");
  return writers * each / seconds;
}

double raw_insert_rate(db::Store& store, int rows, const std::string& payload) {
  RawInserter raw(store);
  const auto start = Clock::now();
  for (int i = 0; i < rows; ++i) raw.insert("run-" + std::to_string(i % kRuns), "node-" + std::to_string(i % kRuns), payload);
  return rows / std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_GroupedAppendFromThreads(benchmark::State& state) {
  const int writers = static_cast<int>(state.range(0));
  constexpr int kEvents = 4000;
  auto& dir = store_with_events(1'000);
  auto& raw_dir = store_with_events(1'000, 1);  // the raw loop's own file and checkpoints
  const std::string payload = kib_payload();
  // Rates over all iterations, with the two sides taking turns to go first: a loaded machine
  // slows whichever side runs at a bad moment, and a single pair of runs shows that noise.
  double append_seconds = 0, raw_seconds = 0;
  int64_t rounds = 0;
  for (auto _ : state) {
    if (rounds++ % 2) {
      append_seconds += kEvents / grouped_append_rate(*dir.store, writers, kEvents / writers, payload);
      raw_seconds += kEvents / raw_insert_rate(*raw_dir.store, kEvents, payload);
    } else {
      raw_seconds += kEvents / raw_insert_rate(*raw_dir.store, kEvents, payload);
      append_seconds += kEvents / grouped_append_rate(*dir.store, writers, kEvents / writers, payload);
    }
  }
  const double append_rate = rounds * kEvents / append_seconds, raw_rate = rounds * kEvents / raw_seconds;
  state.counters["appends_per_s"] = append_rate;
  state.counters["raw_per_s"] = raw_rate;
  state.counters["vs_raw"] = append_rate / raw_rate;
}
BENCHMARK(BM_GroupedAppendFromThreads)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->Iterations(6)
    ->UseRealTime();

// Latencies in microseconds of `count` one-row reads, sorted.
std::vector<double> one_row_read_latencies(db::Store& store, int count) {
  std::vector<double> out;
  out.reserve(count);
  for (int i = 0; i < count; ++i) {
    const std::string node = "node-" + std::to_string(i % kRuns);
    const auto start = Clock::now();
    auto row = store.read([&](db::ReadTx& tx) { return db::ledger::get_agent_run_ledger_by_assistant(tx, node); });
    out.push_back(micros(Clock::now() - start));
    if (!row || !*row) throw std::runtime_error("the read failed");
  }
  std::sort(out.begin(), out.end());
  return out;
}

double p99(const std::vector<double>& sorted) { return sorted[sorted.size() * 99 / 100]; }

void BM_OneRowReadWhileEightWritersAppend(benchmark::State& state) {
  auto& dir = store_with_events(1'000);
  const std::string payload = kib_payload();
  constexpr int kReads = 5000;
  double idle = 0, busy = 0, busy_max = 0;
  for (auto _ : state) {
    idle = p99(one_row_read_latencies(*dir.store, kReads));
    std::atomic<bool> stop{false};
    std::atomic<int64_t> next{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < 8; ++w)
      writers.emplace_back([&] {
        while (!stop) (void)append(*dir.store, next++, payload);
      });
    auto under_load = one_row_read_latencies(*dir.store, kReads);
    stop = true;
    for (auto& t : writers) t.join();
    busy = p99(under_load);
    busy_max = under_load.back();
  }
  state.counters["idle_p99_us"] = idle;
  state.counters["busy_p99_us"] = busy;
  state.counters["busy_max_us"] = busy_max;
  state.counters["p99_ratio"] = busy / idle;
}
BENCHMARK(BM_OneRowReadWhileEightWritersAppend)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

StoreDir& replay_store() {
  static std::unique_ptr<StoreDir> dir;
  if (dir) return *dir;
  dir = std::make_unique<StoreDir>();
  dir->store = open_store(dir->tmp.path());
  const std::string plain = kib_payload();
  const std::string with_output =
      R"({"type":"tool_result","toolOutput":")" + std::string(300'000, 'o') + R"(","toolUseId":"t"})";
  for (int i = 0; i < 10'000; ++i) {
    auto seq = db::journal::append_agent_run_event(*dir->store, "replay", "node", "tool_use", std::nullopt,
                                                   std::nullopt, i % 500 == 0 ? with_output : plain);
    if (!seq) throw std::runtime_error(seq.error());
  }
  return *dir;
}

void BM_ReplayRunWithLongToolOutputs(benchmark::State& state) {
  auto& dir = replay_store();
  for (auto _ : state) {
    auto events =
        dir.store->read([](db::ReadTx& tx) { return db::journal::list_agent_run_events_after(tx, "replay", 0); });
    if (!events || events->size() != 10'000) throw std::runtime_error("replay failed");
    benchmark::DoNotOptimize(events);
  }
}
BENCHMARK(BM_ReplayRunWithLongToolOutputs)->Unit(benchmark::kMillisecond);

// The same rows read without bounding: the floor the replay is measured against.
void BM_RawSelectOfTheSameRun(benchmark::State& state) {
  auto& dir = replay_store();
  for (auto _ : state) {
    auto rows = dir.store->read([](db::ReadTx& tx) -> Result<size_t> {
      auto stmt = TRY(tx.conn().prepare(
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

// Replay and plain SELECT interleaved in one run; "ratio" is replay time over the SELECT's (goal <= 2).
void BM_ReplayOverRawSelect(benchmark::State& state) {
  auto& dir = replay_store();
  Clock::duration replay{}, raw{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto events =
        dir.store->read([](db::ReadTx& tx) { return db::journal::list_agent_run_events_after(tx, "replay", 0); });
    auto t1 = Clock::now();
    auto rows = dir.store->read([](db::ReadTx& tx) -> Result<size_t> {
      auto stmt = TRY(tx.conn().prepare(
          "SELECT run_id, assistant_node_id, seq, event_type, status, phase, payload, timestamp "
          "FROM agent_run_events WHERE run_id = 'replay' AND seq > 0 ORDER BY seq"));
      std::vector<std::string> payloads;
      while (TRY(stmt.step())) payloads.push_back(stmt.text(6));
      return payloads.size();
    });
    auto t2 = Clock::now();
    if (!events || !rows) throw std::runtime_error("replay failed");
    replay += t1 - t0;
    raw += t2 - t1;
  }
  state.counters["ratio"] = micros(replay) / micros(raw);
}
BENCHMARK(BM_ReplayOverRawSelect)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
