// Run control under load.
//
// Steering: the time from the steer command to the control line read by the adapter child, while
// the child streams 1,000 events per second, against the same with an idle child in the same run
// of the program. "vs_idle" (goal: at most 2) is streaming / idle: a steer never waits on the
// event pipeline.
//
// Watchdog: one tick with 50 live runs, with 1,000 finished runs (ledger row, ended journal and
// completed assistant node with its final text, as a real store keeps them) against none.
// "vs_empty" (goal: at most 1.2) is the one median tick time / the other.
//
// The bench program is its own adapter child: "<bench> --steer-child RATE FILE" writes RATE event
// lines per second and, for each control line it reads, appends the monotonic time in nanoseconds
// to FILE.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agents/agent_state.h"
#include "agents/steer.h"
#include "agents/stop.h"
#include "agents/watchdog.h"
#include "db/journal/journal.h"
#include "db/ledger/ledger.h"
#include "db/nodes/nodes.h"
#include "db/store.h"
#include "run_world.h"

namespace {

using common::Json;
using Clock = std::chrono::steady_clock;

int64_t steady_nanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

int steer_child(int rate, const char* file) {
  std::atomic<bool> done{false};
  std::thread writer([&] {
    if (rate <= 0) return;
    const auto start = Clock::now();
    for (int64_t i = 0; !done; ++i) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(i * 1'000'000 / rate));
      std::printf("{\"delta\":\"a few words the agent streams\",\"type\":\"message_delta\"}\n");
      std::fflush(stdout);
    }
  });
  char line[1 << 16];
  while (std::fgets(line, sizeof line, stdin)) {
    const int64_t seen = steady_nanos();
    std::ofstream(file, std::ios::app) << seen << '\n';
  }
  done = true;
  writer.join();
  return 0;
}

// The run world; a started run is live before start returns.
struct World : bench_runs::RunWorld {
  void start(const std::string& node) {
    RunWorld::start(node);
    wait_live(node);
  }
};

size_t lines_in(const std::filesystem::path& file) {
  std::ifstream in(file);
  return size_t(std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
}
int64_t last_value(const std::filesystem::path& file) {
  std::ifstream in(file);
  int64_t value = 0;
  for (int64_t v; in >> v;) value = v;
  return value;
}

// Median steer latency in microseconds for a child writing `rate` events per second.
double steer_latency_micros(int rate) {
  World world;
  const auto seen = world.tmp / "seen";
  world.adapter({"--steer-child", std::to_string(rate), seen.string()});
  world.start("A");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the stream is under way
  std::vector<double> samples;
  for (int i = 0; i < 50; ++i) {
    const int64_t sent = steady_nanos();
    if (auto steered = agents::steer_agent_run(world.app, agents::run_deps_of(world.app), "A", "go", "k"); !steered)
      throw std::runtime_error(steered.error());
    while (lines_in(seen) < size_t(i + 1)) std::this_thread::sleep_for(std::chrono::microseconds(50));
    samples.push_back(double(last_value(seen) - sent) / 1000.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  (void)agents::stop_agent_internal(*world.registry, "A");
  world.registry->runs_in_flight.wait_idle_for(std::chrono::seconds(30));
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

void BM_SteerWhileStreamingVsIdle(benchmark::State& state) {
  double streaming = 0, idle = 0;
  for (auto _ : state) {
    idle = steer_latency_micros(0);
    streaming = steer_latency_micros(1000);
  }
  state.counters["idle_us"] = idle;
  state.counters["streaming_us"] = streaming;
  state.counters["vs_idle"] = streaming / idle;
}
BENCHMARK(BM_SteerWhileStreamingVsIdle)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A store with 50 live runs and `finished` finished runs, ticked with an injected clock 30 s apart.
struct TickWorld {
  World world;
  agents::WatchdogClock clock{0};
  int ticks = 0;

  explicit TickWorld(int finished) {
    std::string final_text;
    while (final_text.size() < 6000) final_text += "The change adds a retry with backoff to the upload. ";
    for (int i = 0; i < finished; ++i) {
      const std::string node = "done-" + std::to_string(i);
      db::AgentRunLedgerUpsert row;
      row.run_id = "run-" + node;
      row.assistant_node_id = node;
      row.status = db::RunStatus::completed;
      row.phase = db::RunPhase::cleaned;
      const Json node_payload{
          {"id", node},
          {"role", "assistant"},
          {"workspaceId", "ws"},
          {"status", "completed"},
          {"content", final_text},
          {"execution_data", {{"current_run_id", row.run_id}, {"last_terminal_status", "completed"}}}};
      (void)world.store->write([&](db::Tx& tx) -> Status {
        TRY(db::nodes::upsert_local_node(tx, node, "ws", common::to_compact(node_payload)));
        TRY(db::ledger::upsert_agent_run_ledger(tx, row));
        TRY(db::ledger::mark_agent_run_finalized(tx, node, db::RunStatus::completed, true, std::nullopt));
        TRY(db::ledger::mark_agent_run_cleanup_completed(tx, node));
        return {};
      });
      (void)db::journal::append_agent_run_event(*world.store, row.run_id, node, "provider_stop", std::nullopt,
                                                std::nullopt,
                                                R"({"provider_status":"completed","type":"provider_stop"})");
    }
    for (int i = 0; i < 50; ++i) {
      const std::string node = "live-" + std::to_string(i);
      agents::LiveRun live;
      live.run_state = agents::make_shared_run_state({}, 0);
      (void)world.registry->register_live_run(node, std::move(live));
    }
  }

  // One tick's time in microseconds.
  double tick() {
    const auto started = Clock::now();
    agents::run_agent_watchdog_tick(world.app, {agents::run_deps_of(world.app)}, clock, int64_t(++ticks) * 30'000);
    return std::chrono::duration<double, std::micro>(Clock::now() - started).count();
  }
};

double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

// The two stores are ticked in turn, so that the load of a shared machine falls on both alike; the
// median tick of each is compared (the live runs time out once, about the 20th tick).
void BM_WatchdogTickWithFinishedRuns(benchmark::State& state) {
  double empty = 0, full = 0;
  for (auto _ : state) {
    TickWorld without(0), with(1000);
    std::vector<double> empty_ticks, full_ticks;
    for (int i = 0; i < 200; ++i) {
      empty_ticks.push_back(without.tick());
      full_ticks.push_back(with.tick());
    }
    empty = median(empty_ticks);
    full = median(full_ticks);
  }
  state.counters["empty_us"] = empty;
  state.counters["finished_1000_us"] = full;
  state.counters["vs_empty"] = full / empty;
}
BENCHMARK(BM_WatchdogTickWithFinishedRuns)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "--steer-child") == 0) return steer_child(std::atoi(argv[2]), argv[3]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
