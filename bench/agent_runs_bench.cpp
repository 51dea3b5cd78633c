// Agent runs from the adapter child's output to the committed journal row.
//
// One run end to end: the child writes 200,000 lines of a run's mix (80% "message_delta", 15%
// "tool_output_delta", 5% tool use and result) as fast as it can; events per second from the
// child's start to the last committed journal row, against a raw append_agent_run_event loop of
// the same payloads on the same store file in the same run. "vs_raw" (goal: at least 0.5) is the
// run's rate / the raw rate.
//
// Eight paced runs: each child writes 1,000 lines per second for 30 seconds (--paced_seconds=N
// shortens it), each line carrying the time it was written. Every line must be journalled
// ("all_journalled" 1), and the lag (the committed event's emission time minus the line's write
// time) must stay flat: the last 5 s within 1.5x of the first 5 s ("flat_ratio"), and within 2x of
// one paced run alone ("vs_single").
//
// The bench program is also its own fixture child: started as "<bench> --write-lines FILE" it
// copies FILE to its standard output; "--paced-writer RATE SECONDS" writes paced lines.
#include <benchmark/benchmark.h>

#include <unistd.h>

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

#include "agents/agent_state.h"
#include "agents/run_services.h"
#include "agents/start_run.h"
#include "db/journal/journal.h"
#include "db/ledger/ledger.h"
#include "db/store.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace {

using common::Json;
using Clock = std::chrono::steady_clock;

int g_paced_seconds = 30;

int64_t wall_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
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
    std::printf("{\"delta\":\"a few words the agent streams to the user\",\"type\":\"message_delta\",\"written_at\":%lld}\n",
                static_cast<long long>(wall_millis()));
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

struct World {
  test_support::TempDir tmp;
  test_support::GitRepo repo{tmp / "repo"};
  std::string base;
  app::AppHandle app = test_support::make_test_app(tmp / "app", 2);
  std::shared_ptr<db::Store> store;
  std::shared_ptr<agents::AgentState> registry;
  std::mutex mutex;
  // (node, emitted event) of every message_delta carrying "written_at".
  std::vector<std::pair<std::string, Json>> paced;

  explicit World(std::vector<std::string> adapter_args) {
    setenv("QUILLBAY_WORKTREE_ROOT", (tmp / "worktrees").c_str(), 1);
    setenv("QUILLBAY_AGENT_SANDBOX_ROOT", (tmp / "sandboxes").c_str(), 1);
    setenv("QUILLBAY_SHARED_CACHE_ROOT", (tmp / "shared").c_str(), 1);
    repo.write("README.md", "hello\n");
    base = repo.commit_all("first");
    store = db::Store::open(tmp / "data").value();
    app.manage(store);
    registry = app.try_state<agents::AgentState>();
    auto services = std::make_shared<agents::RunServices>(agents::default_run_services());
    services->resolve_adapter = [adapter_args](const app::AppHandle&, std::string_view) {
      char self[4096] = {};
      ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
      return Result<agents::AdapterProgram>(agents::AdapterProgram{std::string(self, size_t(std::max<ssize_t>(n, 0))),
                                                                   adapter_args});
    };
    app.manage(services);
    app.set_event_sink([this](std::string_view, const Json& payload) {
      const Json& event = payload["event"];
      if (!event.contains("written_at")) return;
      std::lock_guard lock(mutex);
      paced.emplace_back(payload["nodeId"].get<std::string>(), event);
    });
  }

  void start(const std::string& node) {
    agents::StartAgentRunIntent intent;
    intent.run_id = "run-" + node;
    intent.assistant_node_id = node;
    intent.repo_path = repo.path().string();
    intent.parent_commit = base;
    intent.agent_type = "bash";
    intent.auth_token = "t";
    intent.current_user_id = "u";
    intent.run_context.run_id = intent.run_id;
    intent.run_context.execution_data = Json{{"workspace_id", "ws"}};
    auto started = agents::start_agent_run_internal(app, intent);
    if (!started) throw std::runtime_error(started.error());
  }
  void wait_idle() {
    if (!registry->runs_in_flight.wait_idle_for(std::chrono::minutes(10))) throw std::runtime_error("runs never ended");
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

// Mean lag of the node's lines written in [from, to) seconds after the first line.
double mean_lag(const std::vector<std::pair<std::string, Json>>& paced, const std::string& node, double from,
                double to) {
  int64_t first = -1;
  for (const auto& [n, e] : paced)
    if (n == node && (first < 0 || e["written_at"].get<int64_t>() < first)) first = e["written_at"].get<int64_t>();
  double sum = 0;
  size_t count = 0;
  for (const auto& [n, e] : paced) {
    if (n != node) continue;
    const double at = double(e["written_at"].get<int64_t>() - first) / 1000.0;
    if (at < from || at >= to) continue;
    sum += double(e["timestamp"].get<int64_t>() - e["written_at"].get<int64_t>());
    ++count;
  }
  return count ? sum / double(count) : 0;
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
    state.counters["all_journalled"] = all ? 1 : 0;
    state.counters["single_lag_ms"] = alone;
    state.counters["first_lag_ms"] = first;
    state.counters["last_lag_ms"] = last;
    state.counters["flat_ratio"] = worst_ratio;
    state.counters["vs_single"] = worst_vs_single;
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
