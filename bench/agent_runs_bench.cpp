// Agent runs from the adapter child's output to the committed journal row.
//
// One run end to end: the child writes 200,000 lines of a run's mix (80% "message_delta", 15%
// "tool_output_delta", 5% tool use and result) as fast as it can; events per second from the
// child's start to the last committed journal row, against a raw append_agent_run_event loop of
// the same payloads on the same store file in the same run. "vs_raw" (goal: at least 0.5) is the
// run's rate / the raw rate.
//
// Eight paced runs: each child writes 1,000 lines per second for 30 seconds (--paced_seconds=N
// shortens it), each line carrying the time it was written in microseconds. Every line must be
// journalled ("all_journalled" 1), and the lag (the moment the committed event is emitted minus the
// line's write time) must stay flat: the last 5 s within 1.5x of the first 5 s ("flat_ratio"), and
// within 2x of one paced run alone ("vs_single"). The spread of the lag over every line goes beside
// them ("p50_lag_ms", "p99_lag_ms"; "single_p50_ms", "single_p99_ms" for the run alone).
//
// Beside the ratio goes the same ratio with nothing behind the lines ("floor_vs_single"): the same
// paced children read through the same stream machinery and blocking pool, whose handler only notes
// when each line arrived (no parse, fold, journal or store). It shows what the machine's scheduling
// alone does to eight runs against one ("floor_single_lag_ms"; "floor_eight_lag_ms" for the worst of
// the eight, taken as "vs_single" takes it).
//
// Both times are taken in microseconds: the event's own "timestamp" has whole milliseconds, and a
// paced writer wakes at the same point of every millisecond, so whole-millisecond lags depend on
// where that point falls (a run alone then shows anything from 0.07 to 0.8 ms for the same work).
//
// The bench program is also its own fixture child: started as "<bench> --write-lines FILE" it
// copies FILE to its standard output; "--paced-writer RATE SECONDS" writes paced lines.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/async_runtime.h"
#include "db/journal/journal.h"
#include "db/ledger/ledger.h"
#include "run_world.h"
#include "runtime/streaming_child.h"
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

int write_file_to_stdout(const char* path) {
  FILE* in = std::fopen(path, "rb");
  if (!in) return 1;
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

// The run world, with every emitted paced line collected.
struct World : bench_runs::RunWorld {
  std::mutex mutex;
  std::vector<PacedLine> paced;

  explicit World(std::vector<std::string> adapter_args) {
    adapter(std::move(adapter_args));
    app.set_event_sink([this](std::string_view, const Json& payload) {
      const int64_t emitted = wall_micros();
      const Json& event = payload["event"];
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

void BM_OneRunEndToEndVsRawAppend(benchmark::State& state) {
  constexpr int kLines = 200'000;
  test_support::TempDir files;
  const auto lines_path = files / "lines.jsonl";
  const std::vector<Json> stream = run_stream(kLines);
  {
    std::ofstream out(lines_path);
    for (const Json& event : stream) out << common::to_compact(event) << '\n';
  }
  double run_seconds = 0, raw_seconds = 0;
  for (auto _ : state) {
    World world({"--write-lines", lines_path.string()});
    const auto started = Clock::now();
    world.start("A");
    world.wait_idle();
    run_seconds += std::chrono::duration<double>(Clock::now() - started).count();
    if (world.journalled("A") < size_t(kLines)) throw std::runtime_error("lines were lost");

    // The same payloads appended raw, to a run of their own on the same file.
    (void)world.store->write([&](db::Tx& tx) -> Status {
      db::AgentRunLedgerUpsert record;
      record.run_id = "raw";
      record.assistant_node_id = "raw-node";
      TRY(db::ledger::admit_agent_run(tx, record, "{}"));
      return {};
    });
    const auto raw_started = Clock::now();
    for (const Json& event : stream) {
      auto seq = db::journal::append_agent_run_event(*world.store, "raw", "raw-node", event["type"].get<std::string>(), std::nullopt,
                                                     std::nullopt, common::to_compact(event));
      if (!seq) throw std::runtime_error(seq.error());
    }
    raw_seconds += std::chrono::duration<double>(Clock::now() - raw_started).count();
  }
  const double runs = double(state.iterations());
  state.counters["events_per_s"] = kLines * runs / run_seconds;
  state.counters["raw_events_per_s"] = kLines * runs / raw_seconds;
  state.counters["vs_raw"] = raw_seconds / run_seconds;
}
BENCHMARK(BM_OneRunEndToEndVsRawAppend)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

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

// The lines of `runs` paced children, each line's lag taken as its handler starts: the stream
// machinery and the blocking pool that carry a run's output, with nothing behind them.
std::vector<PacedLine> paced_floor(int runs, int seconds) {
  app::AsyncRuntime runtime(2);
  std::mutex mutex;
  std::condition_variable ended;
  int exits = 0;
  std::vector<PacedLine> lines;
  std::vector<std::unique_ptr<process_stream::StreamingChild>> children;
  for (int i = 0; i < runs; ++i) {
    const std::string node = "floor" + std::to_string(i);
    process_stream::StreamHandlers handlers;
    handlers.on_stdout_lines = [&, node](std::vector<std::string> batch) {
      const int64_t now = wall_micros();
      std::lock_guard lock(mutex);
      for (const std::string& line : batch) {
        const size_t at = line.find("\"written_at_us\":");
        if (at != std::string::npos)
          lines.push_back(PacedLine{node, std::strtoll(line.c_str() + at + 16, nullptr, 10), now});
      }
    };
    handlers.on_exit = [&](Result<process_stream::StreamExit>) {
      std::lock_guard lock(mutex);
      ++exits;
      ended.notify_all();
    };
    child_process::Command command(bench_runs::this_program());
    command.args({"--paced-writer", "1000", std::to_string(seconds)});
    // Posted as a run's deliveries are: each on the blocking pool.
    process_stream::Post post = [&runtime](std::function<void()> task) {
      (void)runtime.spawn_blocking(std::move(task));
    };
    auto started = process_stream::StreamingChild::start(std::move(command), "paced writer", {}, std::move(post),
                                                         std::move(handlers));
    if (!started) throw std::runtime_error(started.error());
    children.push_back(std::move(*started));
  }
  // The exit is each child's last delivery.
  std::unique_lock lock(mutex);
  ended.wait(lock, [&] { return exits == runs; });
  return lines;
}

// The floor's lags as BM_EightPacedRuns takes its own: the mean of a child alone, and the worst
// mean of eight children's first and last windows.
struct FloorLags {
  double alone = 0;
  double worst_of_eight = 0;
};

FloorLags measure_floor(int seconds, int window) {
  FloorLags lags;
  lags.alone = mean_lag(paced_floor(1, seconds), "floor0", 0, seconds);
  const std::vector<PacedLine> eight = paced_floor(8, seconds);
  for (int i = 0; i < 8; ++i) {
    const std::string node = "floor" + std::to_string(i);
    lags.worst_of_eight = std::max({lags.worst_of_eight, mean_lag(eight, node, 0, window),
                                    mean_lag(eight, node, seconds - window, seconds)});
  }
  return lags;
}

void BM_EightPacedRuns(benchmark::State& state) {
  const int seconds = g_paced_seconds;
  const int window = std::min(5, std::max(1, seconds / 3));
  for (auto _ : state) {
    World single({"--paced-writer", "1000", std::to_string(seconds)});
    single.start("solo");
    single.wait_idle();
    const double alone = mean_lag(single.paced, "solo", 0, seconds);

    World eight({"--paced-writer", "1000", std::to_string(seconds)});
    for (int i = 0; i < 8; ++i) eight.start("run" + std::to_string(i));
    eight.wait_idle();
    double first = 0, last = 0, worst_ratio = 0, worst_vs_single = 0;
    bool all = true;
    for (int i = 0; i < 8; ++i) {
      const std::string node = "run" + std::to_string(i);
      // Admission, 1,000 lines a second, the stop line and the exit.
      all = all && eight.journalled(node) >= size_t(seconds) * 1000 + 3;
      const double f = mean_lag(eight.paced, node, 0, window);
      const double l = mean_lag(eight.paced, node, seconds - window, seconds);
      first += f / 8;
      last += l / 8;
      worst_ratio = std::max(worst_ratio, l / std::max(f, 0.001));
      worst_vs_single = std::max(worst_vs_single, std::max(f, l) / std::max(alone, 0.001));
    }
    // The lag's spread over every line of the eight runs, and of the run alone.
    auto quantiles = [](const std::vector<PacedLine>& paced, double& p50, double& p99) {
      std::vector<double> lags;
      for (const PacedLine& line : paced) lags.push_back(line.lag_ms());
      std::sort(lags.begin(), lags.end());
      p50 = lags.empty() ? 0 : lags[lags.size() / 2];
      p99 = lags.empty() ? 0 : lags[lags.size() * 99 / 100];
    };
    // The floor, measured after the runs so that it meets the machine as they left it.
    const FloorLags floor = measure_floor(seconds, window);
    double p50 = 0, p99 = 0, single_p50 = 0, single_p99 = 0;
    quantiles(eight.paced, p50, p99);
    quantiles(single.paced, single_p50, single_p99);
    state.counters["p50_lag_ms"] = p50;
    state.counters["p99_lag_ms"] = p99;
    state.counters["single_p50_ms"] = single_p50;
    state.counters["single_p99_ms"] = single_p99;
    state.counters["all_journalled"] = all ? 1 : 0;
    state.counters["single_lag_ms"] = alone;
    state.counters["first_lag_ms"] = first;
    state.counters["last_lag_ms"] = last;
    state.counters["flat_ratio"] = worst_ratio;
    state.counters["vs_single"] = worst_vs_single;
    state.counters["floor_single_lag_ms"] = floor.alone;
    state.counters["floor_eight_lag_ms"] = floor.worst_of_eight;
    state.counters["floor_vs_single"] = floor.worst_of_eight / std::max(floor.alone, 0.001);
  }
}
BENCHMARK(BM_EightPacedRuns)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--write-lines") == 0) return write_file_to_stdout(argv[2]);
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
