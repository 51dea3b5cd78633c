// Memory of agent runs whose adapters flood their standard output.
//
// One flood: one run's child writes 1 GiB of plain text lines (1,000 bytes each) as fast as it can;
// eight floods: eight runs at once, 100 MiB each. Every line goes the whole way a run's output goes:
// read, split, handed to the run's handlers, folded, journalled with its raw line, emitted. The
// process's peak resident memory during the floods, above what it held idle before them
// ("peak_above_idle_mib", goal: under 64), and what it still holds once the runs have ended
// ("after_above_idle_mib"), against the same floods read by a bare loop that discards them
// ("floor_peak_above_idle_mib"), measured in the same function right before.
//
// The message-delta flood: one run's child streams its answer as 1,000-byte "message_delta" lines
// (each a different piece of text) for --delta_mib=N MiB (default 100), then ends its turn, in a
// workspace whose nodes its finalisation writes. The run keeps the text twice (its text and the
// timeline's message): the peak while it streams ("streaming_peak_above_idle_mib") should stay under
// 2.5 times the text streamed, and what is still held once the run has ended and been finalised
// ("after_above_idle_mib") under 16 MiB. "peak_above_idle_mib" adds the finalisation, whose stored
// rows (the node with its content and timeline, the terminal sync event with both again) hold the
// text several times over.
//
// A one-row write beside eight floods: while eight runs flood their output as above, another thread
// writes one row in a transaction of its own (Store::write, as a page edit or an MCP tool call does)
// every 5 ms and times each from its call to its answer: "write_p50_ms", "write_p99_ms" and
// "write_max_ms" over "writes" (goal: the max under a second, whatever the floods' rate).
//
// The peak is the kernel's high-water mark of resident memory (VmHWM), reset before each flood
// through /proc/self/clear_refs. --flood_mib=N scales both plain-text floods (default 1024; eight
// floods of N/10 MiB each). What is held after the runs is read once the allocator has been told to
// hand its free memory back (malloc_trim).
//
// The bench program is also its own fixture child: "<bench> --flood BYTES" writes the plain lines,
// "<bench> --delta-flood BYTES" the message-delta lines.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "run_world.h"
#include "db/nodes/nodes.h"
#include "process/child_process.h"
#include "process/memory_return.h"

namespace {

int64_t g_flood_mib = 1024;
int64_t g_delta_mib = 100;

// Writes bytes of 1,000-byte text lines to standard output.
int write_flood(int64_t bytes) {
  std::string line(999, 'x');
  line.push_back('\n');
  std::string block;
  for (int i = 0; i < 64; ++i) block += line;
  for (int64_t written = 0; written < bytes;) {
    const ssize_t n = ::write(STDOUT_FILENO, block.data(), block.size());
    if (n <= 0) return 1;
    written += n;
  }
  return 0;
}

// Writes bytes of 1,000-byte "message_delta" lines to standard output, each piece of text numbered
// so that no two are alike.
int write_delta_flood(int64_t bytes) {
  const std::string head = R"({"type":"message_delta","provider_item_id":"msg-1","delta":")";
  const std::string tail = "\"}\n";
  std::string block;
  for (int64_t written = 0, piece = 0; written < bytes; ++piece) {
    std::string text = "piece " + std::to_string(piece) + " ";
    text.resize(1000 - head.size() - tail.size(), 'x');
    block += head + text + tail;
    if (block.size() >= 64000) {
      for (size_t at = 0; at < block.size();) {
        const ssize_t n = ::write(STDOUT_FILENO, block.data() + at, block.size() - at);
        if (n <= 0) return 1;
        at += size_t(n);
      }
      written += int64_t(block.size());
      block.clear();
    }
  }
  // The end of the stream, which the bench waits for to read the peak of the streaming alone; then
  // the turn's end, whose finalisation writes the node.
  const std::string done = R"({"type":"provider_meta","meta":{"flood_done":true}})" "\n";
  if (::write(STDOUT_FILENO, done.data(), done.size()) != ssize_t(done.size())) return 1;
  ::sleep(1);
  const std::string stop = R"({"type":"provider_stop","provider_status":"completed"})" "\n";
  return ::write(STDOUT_FILENO, stop.data(), stop.size()) == ssize_t(stop.size()) ? 0 : 1;
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
int64_t status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field + ":")) return std::strtoll(line.c_str() + field.size() + 1, nullptr, 10);
  throw std::runtime_error("no " + field + " in /proc/self/status");
}

// Resets the high-water mark to the current resident size; answers that size in MiB.
double reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return double(status_kib("VmRSS")) / 1024;
}
double peak_mib() { return double(status_kib("VmHWM")) / 1024; }
double resident_mib() { return double(status_kib("VmRSS")) / 1024; }

// The floor: each child's standard output read by a plain loop into one buffer, all children at
// once, the data discarded.
void bare_read(int children, int64_t bytes) {
  std::vector<child_process::Child> started;
  for (int i = 0; i < children; ++i) {
    child_process::Command command(bench_runs::this_program());
    command.args({"--flood", std::to_string(bytes)}).stdout_mode(child_process::Stdio::piped);
    started.push_back(child_process::spawn(command).value());
  }
  std::vector<std::thread> readers;
  for (auto& child : started)
    readers.emplace_back([&child] {
      char buffer[65536];
      while (::read(child.stdout_pipe.get(), buffer, sizeof buffer) > 0) {
      }
      (void)child.wait();
    });
  for (auto& reader : readers) reader.join();
}

// Resident memory once every run has left the registry (its exit handler may still be ending
// after the runs in flight reached none) and the allocator has handed its free memory back.
double settled_resident_mib(bench_runs::RunWorld& world) {
  for (int i = 0; i < 2000 && !world.registry->session_pids().value().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ::malloc_trim(0);
  return resident_mib();
}

void flood(benchmark::State& state, int runs, int64_t bytes_each) {
  for (auto _ : state) {
    bench_runs::RunWorld world;
    world.adapter({"--flood", std::to_string(bytes_each)});

    const double floor_idle = reset_peak();
    bare_read(runs, bytes_each);
    const double floor_peak = peak_mib() - floor_idle;

    const double idle = reset_peak();
    for (int i = 0; i < runs; ++i) world.start("flood" + std::to_string(i));
    world.wait_idle();
    const double peak = peak_mib() - idle;
    const double after = settled_resident_mib(world) - idle;

    state.counters["peak_above_idle_mib"] = peak;
    state.counters["after_above_idle_mib"] = after;
    state.counters["floor_peak_above_idle_mib"] = floor_peak;
    state.counters["idle_mib"] = idle;
  }
}

// Starts run "run-<node>" as RunWorld::start does, in workspace "ws" with its user node "U" and the
// assistant node, so that its finalisation writes the node and its terminal sync event as a run
// of the page would.
void start_in_workspace(bench_runs::RunWorld& world, const std::string& node) {
  auto written = world.store->write([&](db::Tx& tx) -> Status {
    auto identity = TRY(tx.conn().prepare(
        "INSERT OR REPLACE INTO local_app_kv (key, value, created_at, updated_at) VALUES ('local_user_id', 'u', 0, 0)"));
    TRY(identity.run());
    auto workspace = TRY(tx.conn().prepare(
        "INSERT OR REPLACE INTO local_workspaces (id, user_id, name, local_repo_path, folder_path, repo_path, "
        "connection_status, created_at, updated_at, local_updated_at, cloud_backup_enabled) "
        "VALUES ('ws', 'u', 'Workspace', ?1, ?1, ?1, 'connected', 't0', 't0', 1, 0)"));
    TRY(workspace.bind_all(world.repo.path().string()));
    TRY(workspace.run());
    TRY(db::nodes::upsert_local_node(tx, "U", "ws", R"({"id":"U","role":"user","workspaceId":"ws","content":"Go."})"));
    return db::nodes::upsert_local_node(
        tx, node, "ws",
        common::to_compact(common::Json{
            {"id", node}, {"role", "assistant"}, {"workspaceId", "ws"}, {"parentId", "U"}, {"content", ""}}));
  });
  if (!written) throw std::runtime_error(written.error());
  agents::StartAgentRunIntent intent;
  intent.run_id = "run-" + node;
  intent.assistant_node_id = node;
  intent.workspace_id = "ws";
  intent.repo_path = world.repo.path().string();
  intent.parent_commit = world.base;
  intent.agent_type = "bash";
  intent.auth_token = "t";
  intent.current_user_id = "u";
  intent.run_context.run_id = intent.run_id;
  intent.run_context.execution_data = common::Json{{"parentId", "U"}, {"workspace_id", "ws"}};
  if (auto started = agents::start_agent_run_internal(world.app, agents::run_deps_of(world.app), intent); !started)
    throw std::runtime_error(started.error());
}

void delta_flood(benchmark::State& state, int64_t bytes) {
  for (auto _ : state) {
    bench_runs::RunWorld world;
    world.adapter({"--delta-flood", std::to_string(bytes)});
    const double idle = reset_peak();
    start_in_workspace(world, "delta");
    // The peak of the streaming alone: read once the run has folded the stream's last line.
    double streaming_peak = 0;
    for (int i = 0; i < 60'000 && !streaming_peak; ++i) {
      if (auto found = world.registry->run_state("delta"); found && *found)
        if (auto locked = (*found)->lock(); locked && (**locked).meta.contains("flood_done"))
          streaming_peak = peak_mib() - idle;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    world.wait_idle();
    const double peak = peak_mib() - idle;
    const double after = settled_resident_mib(world) - idle;
    state.counters["streamed_mib"] = double(bytes) / (1 << 20);
    state.counters["streaming_peak_above_idle_mib"] = streaming_peak;
    state.counters["peak_above_idle_mib"] = peak;
    state.counters["after_above_idle_mib"] = after;
    state.counters["idle_mib"] = idle;
  }
}

void writes_beside_floods(benchmark::State& state, int runs, int64_t bytes_each) {
  for (auto _ : state) {
    bench_runs::RunWorld world;
    world.adapter({"--flood", std::to_string(bytes_each)});
    std::atomic<bool> floods_ended{false};
    std::vector<double> waits_ms;
    std::string failure;
    std::thread writer([&] {
      for (int64_t i = 0; !floods_ended.load(); ++i) {
        const auto asked = std::chrono::steady_clock::now();
        auto written = world.store->write([&](db::Tx& tx) -> Status {
          auto upsert = TRY(tx.conn().prepare(
              "INSERT OR REPLACE INTO local_app_kv (key, value, created_at, updated_at) VALUES ('probe', ?1, 0, 0)"));
          TRY(upsert.bind_all(std::to_string(i)));
          TRY(upsert.run());
          return {};
        });
        waits_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count());
        if (!written) {
          failure = written.error();
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    for (int i = 0; i < runs; ++i) world.start("flood" + std::to_string(i));
    world.wait_idle();
    floods_ended = true;
    writer.join();
    if (!failure.empty()) {
      state.SkipWithError(failure.c_str());
      break;
    }
    std::sort(waits_ms.begin(), waits_ms.end());
    auto quantile = [&](double q) { return waits_ms[std::min(waits_ms.size() - 1, size_t(q * double(waits_ms.size())))]; };
    state.counters["writes"] = double(waits_ms.size());
    state.counters["write_p50_ms"] = quantile(0.5);
    state.counters["write_p99_ms"] = quantile(0.99);
    state.counters["write_max_ms"] = waits_ms.back();
  }
}

void BM_OneFlood(benchmark::State& state) { flood(state, 1, g_flood_mib << 20); }
BENCHMARK(BM_OneFlood)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_EightFloods(benchmark::State& state) { flood(state, 8, (g_flood_mib << 20) / 10); }
BENCHMARK(BM_EightFloods)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_OneRowWriteBesideEightFloods(benchmark::State& state) { writes_beside_floods(state, 8, (g_flood_mib << 20) / 10); }
BENCHMARK(BM_OneRowWriteBesideEightFloods)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_MessageDeltaFlood(benchmark::State& state) { delta_flood(state, g_delta_mib << 20); }
BENCHMARK(BM_MessageDeltaFlood)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // As the application's main does.
  memory_return::return_large_blocks_promptly();
  if (argc >= 3 && std::strcmp(argv[1], "--flood") == 0) return write_flood(std::atoll(argv[2]));
  if (argc >= 3 && std::strcmp(argv[1], "--delta-flood") == 0) return write_delta_flood(std::atoll(argv[2]));
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--flood_mib=", 12) == 0) g_flood_mib = std::max<int64_t>(1, std::atoll(argv[i] + 12));
    else if (std::strncmp(argv[i], "--delta_mib=", 12) == 0) g_delta_mib = std::max<int64_t>(1, std::atoll(argv[i] + 12));
    else rest.push_back(argv[i]);
  }
  int rest_count = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_count, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
