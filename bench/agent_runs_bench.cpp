// Agent runs from the adapter child's output to the committed journal row.
//
// One run end to end: the child writes 200,000 lines of a run's mix (80% "message_delta", 15%
// "tool_output_delta", 5% tool use and result) as fast as it can; the time from the child's first
// write to the last line's committed journal row, against raw SQLite writing the rows the run
// commits (a journal row and a raw-line row per line) in transactions of as many lines as the
// pipeline takes at once (process_stream::kMaxLinesPerBatch), on the same store file with the
// store's treatment (bench/store_floor.h). The two take turns, swapping which goes first.
// "vs_raw" is the raw time / the run's time. Goal: at least 0.6 ("goal_met").
//
// Both sides see "committed" the same way, with no polling: raw SQLite when its last COMMIT
// returns, the run when the event of its last line is emitted, which happens only after the
// commit holding its row has returned. The child notes the wall-clock time of its first write in a
// file of its own. "vs_raw_start_to_idle" also counts what the run does around its lines (the
// worktree, the launch, finalisation and clean-up after the exit): from the start request until
// the run is no longer in flight.
//
// Eight paced runs: each child writes 1,000 lines per second for 30 seconds (--paced_seconds=N
// shortens it), each line carrying the time it was written in microseconds; one paced run alone
// goes before and after them in the same process, and its mean lag (the moment the committed event
// is emitted minus the line's write time) is their mean. Goals ("goal_met"): every line journalled
// ("all_journalled"); each of the eight runs' mean lag at most 0.5 ms above the run alone
// ("worst_excess_ms"); p99 of the lag over every line at most 5 ms ("p99_lag_ms"); no stall: no
// one-second window of any run with a mean lag past 5 ms ("worst_second_ms", at "worst_second_at_s").
//
// Both times are taken in microseconds: the event's own "timestamp" has whole milliseconds, and a
// paced writer wakes at the same point of every millisecond, so whole-millisecond lags depend on
// where that point falls (a run alone then shows anything from 0.07 to 0.8 ms for the same work).
//
// The bench program is also its own fixture child: started as "<bench> --write-lines FILE STARTED"
// it writes the time in microseconds into STARTED, then copies FILE to its standard output;
// "--paced-writer RATE SECONDS" writes paced lines.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "db/journal/journal.h"
#include "db/ledger/ledger.h"
#include "run_world.h"
#include "process/streaming_child.h"
#include "store_floor.h"
#include "support/temp_dir.h"

namespace {

using common::Json;
using Clock = std::chrono::steady_clock;

int g_paced_seconds = 30;

int64_t wall_micros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- The fixture child ----------------------------------------------------------------------------

int write_file_to_stdout(const char* path, const char* started_path) {
  FILE* in = std::fopen(path, "rb");
  if (!in) return 1;
  {
    std::ofstream started(started_path);
    started << wall_micros() << '\n';
    if (!started.flush()) return 1;
  }
  char buffer[1 << 16];
  for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, in)) > 0;)
    if (std::fwrite(buffer, 1, got, stdout) != got) return 1;
  std::fflush(stdout);
  return 0;
}

int write_paced_lines(int rate, int seconds) {
  const auto start = Clock::now();
  const int total = rate * seconds;
  for (int i = 0; i < total; ++i) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(int64_t(i) * 1'000'000 / rate));
    std::printf("{\"delta\":\"a few words the agent streams to the user\",\"type\":\"message_delta\",\"written_at_us\":%lld}\n",
                static_cast<long long>(wall_micros()));
    std::fflush(stdout);
  }
  std::printf("{\"provider_status\":\"completed\",\"type\":\"provider_stop\"}\n");
  return 0;
}

// ---- The world ----------------------------------------------------------------------------------

std::vector<Json> run_stream(int events) {
  constexpr int kToolCalls = 10;
  const int output_deltas = events * 15 / 100;
  const std::string output_chunk(5'000'000 / size_t(output_deltas), 'o');
  std::vector<Json> out;
  int deltas_done = 0;
  for (int i = 0; i < events; ++i) {
    const std::string call_id = "call-" + std::to_string(deltas_done * kToolCalls / std::max(output_deltas, 1));
    switch (i % 20) {
      case 0: out.push_back(Json{{"type", "tool_use"}, {"toolName", "shell"}, {"id", call_id}}); break;
      case 10: out.push_back(Json{{"type", "tool_result"}, {"toolUseId", call_id}, {"content", "exit 0"}}); break;
      case 1: case 4: case 7:
        out.push_back(Json{{"type", "tool_output_delta"}, {"toolUseId", call_id}, {"delta", output_chunk}});
        ++deltas_done;
        break;
      default:
        out.push_back(Json{{"type", "message_delta"}, {"delta", "a few words the agent streams to the user"},
                           {"provider_item_id", "msg-" + std::to_string(i / 20)}});
    }
  }
  return out;
}

// A paced line as it came out: its node, when the child wrote it and when its committed event was
// emitted (microseconds since the epoch).
struct PacedLine {
  std::string node;
  int64_t written_us = 0;
  int64_t emitted_us = 0;
  double lag_ms() const { return double(emitted_us - written_us) / 1000.0; }
};

// The run world, with every emitted paced line collected, and the time the journalled event of the
// last_line-th standard output line was emitted.
struct World : bench_runs::RunWorld {
  std::mutex mutex;
  std::vector<PacedLine> paced;
  uint64_t last_line = 0;
  std::atomic<int64_t> last_line_emitted_us{0};

  explicit World(std::vector<std::string> adapter_args, uint64_t last_line = 0) : last_line(last_line) {
    adapter(std::move(adapter_args));
    app.set_event_sink([this](std::string_view, const Json& payload) {
      const int64_t emitted = wall_micros();
      const Json& event = payload["event"];
      if (this->last_line) {
        auto seq = event.find("stream_seq");
        if (seq != event.end() && event.contains("seq") && seq->is_number_unsigned() &&
            seq->get<uint64_t>() == this->last_line)
          last_line_emitted_us = emitted;
        return;
      }
      auto written = event.find("written_at_us");
      if (written == event.end()) return;
      std::lock_guard lock(mutex);
      paced.push_back(PacedLine{payload["nodeId"].get<std::string>(), written->get<int64_t>(), emitted});
    });
  }

  size_t journalled(const std::string& node) {
    return store->read([&](db::ReadTx& tx) { return db::journal::list_agent_run_events_after(tx, "run-" + node, 0); })
        .value()
        .size();
  }
};

// Seconds for raw SQLite to commit the rows of one run's lines: per line a journal row and a
// raw-line row, kMaxLinesPerBatch lines a transaction.
double raw_pipeline_seconds(db::Store& store, const std::vector<std::string>& lines,
                            const std::vector<std::string>& types) {
  bench_store::RawWriter writer(store);
  auto session = writer.prepare(
      "INSERT INTO session_status (session_id, status, created_at) VALUES ('raw-node', 'running', ?1) "
      "ON CONFLICT(session_id) DO NOTHING");
  auto journal = writer.prepare(
      "INSERT INTO agent_run_events (run_id, assistant_node_id, seq, event_type, status, phase, payload, timestamp) "
      "VALUES ('raw', 'raw-node', ?1, ?2, NULL, NULL, ?3, ?4)");
  auto raw_line = writer.prepare(
      "INSERT INTO agent_events (session_id, event_type, data, timestamp) VALUES ('raw-node', 'stdout', ?1, ?2)");
  const auto started = Clock::now();
  for (size_t first = 0; first < lines.size(); first += process_stream::kMaxLinesPerBatch) {
    const size_t end = std::min(lines.size(), first + process_stream::kMaxLinesPerBatch);
    writer.transaction([&] {
      const int64_t now = store.now_unix_seconds();
      bench_store::check(session.bind_all(now));
      bench_store::RawWriter::run(session);
      for (size_t i = first; i < end; ++i) {
        bench_store::check(journal.bind_all(int64_t(i) + 1, types[i], lines[i], now));
        bench_store::RawWriter::run(journal);
        bench_store::check(raw_line.bind_all(lines[i], now));
        bench_store::RawWriter::run(raw_line);
      }
    });
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  session = {};
  journal = {};
  raw_line = {};
  return seconds;
}

void BM_OneRunEndToEndVsRawSqlite(benchmark::State& state) {
  constexpr int kLines = 200'000;
  test_support::TempDir files;
  const auto lines_path = files / "lines.jsonl";
  std::vector<std::string> lines, types;
  for (const Json& event : run_stream(kLines)) {
    lines.push_back(common::to_compact(event));
    types.push_back(event["type"].get<std::string>());
  }
  {
    std::ofstream out(lines_path);
    for (const std::string& line : lines) out << line << '\n';
  }
  const auto started_path = files / "started";
  double run_seconds = 0, raw_seconds = 0, whole_run_seconds = 0;
  int64_t round = 0;
  for (auto _ : state) {
    World world({"--write-lines", lines_path.string(), started_path.string()}, kLines);
    auto run = [&] {
      const auto started = Clock::now();
      world.start("A");
      world.wait_idle();
      whole_run_seconds += std::chrono::duration<double>(Clock::now() - started).count();
      int64_t first_write_us = 0;
      std::ifstream(started_path) >> first_write_us;
      const int64_t committed_us = world.last_line_emitted_us.load();
      if (first_write_us <= 0 || committed_us <= first_write_us) throw std::runtime_error("the last line was never emitted");
      run_seconds += double(committed_us - first_write_us) / 1e6;
    };
    auto raw = [&] { raw_seconds += raw_pipeline_seconds(*world.store, lines, types); };
    if (round++ % 2) {
      run();
      raw();
    } else {
      raw();
      run();
    }
    if (world.journalled("A") < size_t(kLines)) throw std::runtime_error("lines were lost");
  }
  state.counters["events_per_s"] = kLines * double(round) / run_seconds;
  state.counters["raw_events_per_s"] = kLines * double(round) / raw_seconds;
  state.counters["vs_raw"] = raw_seconds / run_seconds;
  state.counters["vs_raw_start_to_idle"] = raw_seconds / whole_run_seconds;
  state.counters["goal_met"] = raw_seconds / run_seconds >= 0.6;
}
BENCHMARK(BM_OneRunEndToEndVsRawSqlite)->Iterations(2)->Unit(benchmark::kSecond)->UseRealTime();

// Mean lag (ms) of the node's lines written in [from, to) seconds after its first line.
double mean_lag(const std::vector<PacedLine>& paced, const std::string& node, double from, double to) {
  int64_t first = -1;
  for (const PacedLine& line : paced)
    if (line.node == node && (first < 0 || line.written_us < first)) first = line.written_us;
  double sum = 0;
  size_t count = 0;
  for (const PacedLine& line : paced) {
    if (line.node != node) continue;
    const double at = double(line.written_us - first) / 1e6;
    if (at < from || at >= to) continue;
    sum += line.lag_ms();
    ++count;
  }
  return count ? sum / double(count) : 0;
}

// One paced run alone: its world and its mean lag.
double paced_run_alone(int seconds, std::vector<PacedLine>& lines) {
  World single({"--paced-writer", "1000", std::to_string(seconds)});
  single.start("solo");
  single.wait_idle();
  lines.insert(lines.end(), single.paced.begin(), single.paced.end());
  return mean_lag(single.paced, "solo", 0, seconds);
}

double quantile(const std::vector<PacedLine>& paced, double q) {
  std::vector<double> lags;
  for (const PacedLine& line : paced) lags.push_back(line.lag_ms());
  std::sort(lags.begin(), lags.end());
  return lags.empty() ? 0 : lags[size_t(double(lags.size() - 1) * q)];
}

void BM_EightPacedRuns(benchmark::State& state) {
  const int seconds = g_paced_seconds;
  for (auto _ : state) {
    std::vector<PacedLine> alone_lines;
    const double alone_before = paced_run_alone(seconds, alone_lines);

    World eight({"--paced-writer", "1000", std::to_string(seconds)});
    for (int i = 0; i < 8; ++i) eight.start("run" + std::to_string(i));
    eight.wait_idle();

    const double alone_after = paced_run_alone(seconds, alone_lines);
    const double alone = (alone_before + alone_after) / 2;

    bool all = true;
    double worst_mean = 0, worst_second = 0, worst_second_at = 0;
    for (int i = 0; i < 8; ++i) {
      const std::string node = "run" + std::to_string(i);
      // Admission, 1,000 lines a second, the stop line and the exit.
      all = all && eight.journalled(node) >= size_t(seconds) * 1000 + 3;
      worst_mean = std::max(worst_mean, mean_lag(eight.paced, node, 0, seconds));
      for (int at = 0; at < seconds; ++at)
        if (const double lag = mean_lag(eight.paced, node, at, at + 1); lag > worst_second) {
          worst_second = lag;
          worst_second_at = at;
        }
    }
    const double p99 = quantile(eight.paced, 0.99);
    state.counters["all_journalled"] = all ? 1 : 0;
    state.counters["alone_lag_ms"] = alone;
    state.counters["alone_before_ms"] = alone_before;
    state.counters["alone_after_ms"] = alone_after;
    state.counters["alone_p99_ms"] = quantile(alone_lines, 0.99);
    state.counters["worst_mean_lag_ms"] = worst_mean;
    state.counters["worst_excess_ms"] = worst_mean - alone;
    state.counters["p50_lag_ms"] = quantile(eight.paced, 0.5);
    state.counters["p99_lag_ms"] = p99;
    state.counters["worst_second_ms"] = worst_second;
    state.counters["worst_second_at_s"] = worst_second_at;
    state.counters["goal_met"] = all && worst_mean - alone <= 0.5 && p99 <= 5.0 && worst_second <= 5.0;
  }
}
BENCHMARK(BM_EightPacedRuns)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "--write-lines") == 0) return write_file_to_stdout(argv[2], argv[3]);
  if (argc >= 4 && std::strcmp(argv[1], "--paced-writer") == 0) return write_paced_lines(std::atoi(argv[2]), std::atoi(argv[3]));
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--paced_seconds=", 16) == 0) g_paced_seconds = std::max(3, std::atoi(argv[i] + 16));
    else rest.push_back(argv[i]);
  }
  int count = int(rest.size());
  benchmark::Initialize(&count, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
