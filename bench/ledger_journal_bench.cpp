// The run event journal.
//
// Every floor here is a raw loop on the store's own file with the store's own treatment: a second
// writer connection through the same log-batching VFS and settings, its commits checkpointed off
// the writer by rounds of its own (as the store's are), prepared statements for BEGIN, INSERT and
// COMMIT, and the very rows the append writes (same runs, same next sequence numbers, same
// payload); what it leaves out is the append's own work, the sequence lookup and the ledger mirror.
// The two sides take turns in one process, swapping which goes first.
//
// Append: 1 KiB events appended one a transaction into a journal already holding N events over
// 1,000 admitted runs, the sides taking turns in blocks of 100 rows. "relative_throughput" is raw
// time / append time. Goal: at least 0.7, and
// the 1,000,000-event figure within 15% of the 1,000-event one (compare the two lines).
//
// Grouped append: the same events appended from 1, 4 and 16 threads at once, each thread streaming
// its own run (each append answered only after its commit), against the raw loop writing the same
// runs' rows from one thread. "vs_raw" is the aggregate append rate / the raw rate. Goal at 16
// writers: at least 1.5.
//
// Read under load: the p99 of a one-row read while 8 runs each append 1,000 events a second
// (paced), against the same reads on the idle store, every iteration reported. Goal: at most 3
// ("p99_ratio_worst" over the iterations).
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
#include "store_floor.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kRuns = 1000;
constexpr const char* kRawInsert =
    "INSERT INTO agent_run_events (run_id, assistant_node_id, seq, event_type, status, phase, payload, timestamp) "
    "VALUES (?1, ?2, ?3, 'tool_use', NULL, NULL, ?4, ?5)";

std::string kib_payload() {
  return R"({"type":"tool_use","toolName":"shell","input":")" + std::string(1024 - 50, 'x') + R"("})";
}

using bench_store::check;
using bench_store::checked;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

template <class F>
Clock::duration timed(F&& fn) {
  const auto start = Clock::now();
  fn();
  return Clock::now() - start;
}

std::string run_name(int64_t run) { return "run-" + std::to_string(run); }
std::string node_name(int64_t run) { return "node-" + std::to_string(run); }

// A store with kRuns ledger rows and `events` journal rows spread evenly over them, and the next
// sequence number of each run, kept by both sides of a comparison so they write the same rows.
struct StoreDir {
  test_support::TempDir tmp;
  std::shared_ptr<db::Store> store;
  std::vector<int64_t> next_seq;
};

// The raw floor: one single-row transaction per row, the run's next row.
class RawInserter {
 public:
  explicit RawInserter(StoreDir& dir) : dir_(dir), writer_(*dir.store), insert_(writer_.prepare(kRawInsert)) {}
  void insert(int64_t run, const std::string& payload) {
    writer_.transaction([&] {
      check(insert_.bind_all(run_name(run), node_name(run), dir_.next_seq[run]++, payload,
                             dir_.store->now_unix_seconds()));
      bench_store::RawWriter::run(insert_);
    });
  }

 private:
  StoreDir& dir_;
  bench_store::RawWriter writer_;
  db::sqlite::Statement insert_;
};

StoreDir& store_with_events(int64_t events) {
  static std::map<int64_t, std::unique_ptr<StoreDir>> stores;
  auto& slot = stores[events];
  if (slot) return *slot;
  slot = std::make_unique<StoreDir>();
  slot->store = checked(db::Store::open(slot->tmp.path()));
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
  slot->next_seq.assign(kRuns, 0);
  for (int64_t i = 0; i < kRuns; ++i) slot->next_seq[i] = (events - i + kRuns - 1) / kRuns + 1;
  return *slot;
}

void append(StoreDir& dir, int64_t run, const std::string& payload) {
  auto seq = db::journal::append_agent_run_event(*dir.store, run_name(run), node_name(run), "tool_use",
                                                 std::nullopt, std::nullopt, payload);
  if (!seq) throw std::runtime_error(seq.error());
  dir.next_seq[run] = *seq + 1;
}

// A connection that meets the other side's commit at its next transaction drops its page cache,
// so the sides take turns in blocks of rows rather than row by row.
constexpr int kBlock = 100;

void BM_JournalAppendVsRawInsert(benchmark::State& state) {
  auto& dir = store_with_events(state.range(0));
  const std::string payload = kib_payload();
  RawInserter raw(dir);
  Clock::duration append_time{}, raw_time{};
  int64_t round = 0, next_run = 0;
  for (auto _ : state) {
    const int64_t first_run = next_run;
    next_run += kBlock;
    auto appends = [&] {
      for (int64_t i = 0; i < kBlock; ++i) append(dir, (first_run + i) % kRuns, payload);
    };
    auto inserts = [&] {
      for (int64_t i = 0; i < kBlock; ++i) raw.insert((first_run + i) % kRuns, payload);
    };
    if (round++ % 2) {
      append_time += timed(appends);
      raw_time += timed(inserts);
    } else {
      raw_time += timed(inserts);
      append_time += timed(appends);
    }
  }
  const double ratio = micros(raw_time) / micros(append_time);
  const double rows = double(round) * kBlock;
  state.counters["append_us"] = micros(append_time) / rows;
  state.counters["raw_us"] = micros(raw_time) / rows;
  state.counters["relative_throughput"] = ratio;
  state.counters["goal_met"] = ratio >= 0.7;
}
BENCHMARK(BM_JournalAppendVsRawInsert)->Arg(1'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The runs that `writers` threads stream, lying apart in the indexes as random run ids do.
int64_t writer_run(int writer) { return writer * 61; }

// Seconds for `writers` threads to append `each` events each to their own run, each waiting for
// its append's answer, which comes after its commit.
double grouped_append_seconds(StoreDir& dir, int writers, int each, const std::string& payload) {
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int w = 0; w < writers; ++w)
    threads.emplace_back([&, w] {
      try {
        for (int i = 0; i < each; ++i) append(dir, writer_run(w), payload);
      } catch (const std::exception&) {
        failed = true;
      }
    });
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed) throw std::runtime_error("an append failed");
  return seconds;
}

// Seconds for the raw loop to write the same rows, the writers' runs in turn, from one thread.
double raw_insert_seconds(RawInserter& raw, int writers, int rows, const std::string& payload) {
  const auto start = Clock::now();
  for (int i = 0; i < rows; ++i) raw.insert(writer_run(i % writers), payload);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_GroupedAppendFromThreads(benchmark::State& state) {
  const int writers = static_cast<int>(state.range(0));
  constexpr int kEvents = 4000;
  auto& dir = store_with_events(1'000);
  RawInserter raw(dir);
  const std::string payload = kib_payload();
  double append_seconds = 0, raw_seconds = 0;
  int64_t rounds = 0;
  for (auto _ : state) {
    if (rounds++ % 2) {
      append_seconds += grouped_append_seconds(dir, writers, kEvents / writers, payload);
      raw_seconds += raw_insert_seconds(raw, writers, kEvents, payload);
    } else {
      raw_seconds += raw_insert_seconds(raw, writers, kEvents, payload);
      append_seconds += grouped_append_seconds(dir, writers, kEvents / writers, payload);
    }
  }
  const double append_rate = rounds * kEvents / append_seconds, raw_rate = rounds * kEvents / raw_seconds;
  state.counters["appends_per_s"] = append_rate;
  state.counters["raw_per_s"] = raw_rate;
  state.counters["vs_raw"] = append_rate / raw_rate;
  if (writers == 16) state.counters["goal_met"] = append_rate / raw_rate >= 1.5;
}
BENCHMARK(BM_GroupedAppendFromThreads)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->Iterations(6)
    ->UseRealTime();

// Latencies in microseconds of `count` one-row reads, sorted.
std::vector<double> one_row_read_latencies(db::Store& store, int count) {
  std::vector<double> out;
  out.reserve(count);
  for (int i = 0; i < count; ++i) {
    const std::string node = node_name(i % kRuns);
    const auto start = Clock::now();
    auto row = store.read([&](db::ReadTx& tx) { return db::ledger::get_agent_run_ledger_by_assistant(tx, node); });
    out.push_back(micros(Clock::now() - start));
    if (!row || !*row) throw std::runtime_error("the read failed");
  }
  std::sort(out.begin(), out.end());
  return out;
}

double p99(const std::vector<double>& sorted) { return sorted[sorted.size() * 99 / 100]; }

// Eight runs, each appending 1,000 events a second on a thread of its own until stopped: each
// append waits for the next millisecond of its schedule, and a writer that falls behind does not
// burst to catch up.
class PacedWriters {
 public:
  PacedWriters(StoreDir& dir, const std::string& payload) {
    for (int w = 0; w < 8; ++w)
      threads_.emplace_back([this, &dir, &payload, w] {
        auto next = Clock::now();
        while (!stop_) {
          append(dir, writer_run(w), payload);
          next = std::max(next + std::chrono::milliseconds(1), Clock::now() - std::chrono::microseconds(200));
          std::this_thread::sleep_until(next);
        }
      });
  }
  ~PacedWriters() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

void BM_OneRowReadWhileEightRunsAppend(benchmark::State& state) {
  auto& dir = store_with_events(1'000);
  const std::string payload = kib_payload();
  constexpr int kReads = 20000;
  double worst_ratio = 0;
  int iteration = 0;
  for (auto _ : state) {
    const double idle = p99(one_row_read_latencies(*dir.store, kReads));
    std::vector<double> busy;
    {
      PacedWriters writers(dir, payload);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // every writer on its schedule
      busy = one_row_read_latencies(*dir.store, kReads);
    }
    const std::string n = std::to_string(iteration++);
    state.counters["idle_p99_us_" + n] = idle;
    state.counters["busy_p99_us_" + n] = p99(busy);
    state.counters["busy_max_us_" + n] = busy.back();
    state.counters["p99_ratio_" + n] = p99(busy) / idle;
    worst_ratio = std::max(worst_ratio, p99(busy) / idle);
  }
  state.counters["p99_ratio_worst"] = worst_ratio;
  state.counters["goal_met"] = worst_ratio <= 3.0;
}
BENCHMARK(BM_OneRowReadWhileEightRunsAppend)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

StoreDir& replay_store() {
  static std::unique_ptr<StoreDir> dir;
  if (dir) return *dir;
  dir = std::make_unique<StoreDir>();
  dir->store = checked(db::Store::open(dir->tmp.path()));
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
