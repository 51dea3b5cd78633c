// The graph reading and working-memory tools should cost little beyond reading the workspace.
//
// A workspace of N nodes (2 KiB payloads, every tenth 64 KiB) in a real store, and a server with
// every tool family, on a keep-alive loopback connection with a run's secret.
//
// BM_McpGraphQuery/N: "graph_query" without filters (limit 50) through HTTP, against the raw store
// read it rests on (the workspace listing with every payload parsed) timed alone in the same run;
// blocks of calls alternate between the two, the order swapped every block. Goal: "ratio_p50" at
// most 2. "us_per_node" shows the cost per node (linear from 1,000 to 10,000 nodes when it stays
// flat); "peak_call_bytes" is the most heap one call held above what was held before it, against
// "payload_bytes", the workspace's stored payload bytes. Goal: "peak_ratio" under 3.
// BM_McpWorkingMemoryGet/N: "working_memory_get" of a small value through HTTP against the raw
// reads that call rests on (the caller's stored payload parsed, then its working-memory row and the
// value parsed, each in a read of its own as the tool makes them). Goal: "ratio_p50" at most 3.
//
//   build-bench/mcp_graph_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdlib>
#include <new>
#include <stdexcept>

#include "app/mcp_context.h"
#include "db/nodes/nodes.h"
#include "db/store.h"
#include "db/working_memory/working_memory.h"
#include "log/logging.h"
#include "mcp/server.h"
#include "mcp/tool_families.h"
#include "support/temp_dir.h"
#include "support/test_app.h"
#include "mcp_bench_support.h"

// Heap accounting for the peak of one call: bytes held now, and the most held since the last reset.
namespace {
std::atomic<int64_t> g_held{0};
std::atomic<int64_t> g_peak{0};
void note_alloc(void* p) {
  if (!p) return;
  const int64_t now = g_held.fetch_add(static_cast<int64_t>(malloc_usable_size(p))) + static_cast<int64_t>(malloc_usable_size(p));
  int64_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}
}  // namespace

void* operator new(size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
void* operator new[](size_t size) { return operator new(size); }
void operator delete(void* p) noexcept {
  if (!p) return;
  g_held.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)));
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }

namespace {

using Clock = std::chrono::steady_clock;
using common::Json;
using mcp_bench::Client;
using mcp_bench::log_to_own_folder;
using mcp_bench::percentile;

constexpr unsigned kWorkerThreads = 4;

struct Bed {
  explicit Bed(int nodes) : app(test_support::make_test_app(dir.path() / "app", kWorkerThreads)) {
    log_to_own_folder(app);
    auto opened = db::Store::open(dir.path() / "store", db::StoreOptions{});
    if (!opened) throw std::runtime_error(opened.error());
    store = *opened;
    app.manage(store);
    auto seeded = store->write([&](db::Tx& tx) -> Status {
      for (int i = 0; i < nodes; ++i) {
        const std::string id = "node-" + std::to_string(i);
        Json payload{{"id", id},
                     {"workspaceId", "ws-bench"},
                     {"role", i % 2 ? "assistant" : "user"},
                     {"status", "completed"},
                     {"threadId", "thread-" + std::to_string(i / 20)},
                     {"content", std::string(i % 10 == 0 ? 64 * 1024 : 2 * 1024, 'x')}};
        if (i > 0) payload["parentId"] = "node-" + std::to_string(i - 1);
        const std::string text = common::to_compact(payload);
        payload_bytes += static_cast<double>(text.size());
        TRY(db::nodes::upsert_local_node(tx, id, "ws-bench", text));
      }
      return db::working_memory::put_orchestration_memory(tx, "node-0", "ws-bench", "plan", "value", R"({"step":1})");
    });
    if (!seeded) throw std::runtime_error(seeded.error());
    mcp::McpServerOptions options;
    options.tools = std::make_shared<mcp::ToolTable>(mcp::build_tool_table());
    server = mcp::start_mcp_server(app, {app.try_state<app::McpContext>(), mcp::ToolContext{store}}, std::move(options));
    if (!server) throw std::runtime_error("the MCP server did not start");
    secret = app.try_state<app::McpContext>()->run_secrets().issue("run-bench", "node-0", "ws-bench");
  }
  ~Bed() { server->stop(); }

  // The raw read a graph call rests on: the listing, every payload parsed.
  size_t raw_read() const {
    auto rows = store->read([&](db::ReadTx& tx) { return db::nodes::list_local_nodes_for_workspace(tx, "ws-bench"); });
    if (!rows) throw std::runtime_error(rows.error());
    size_t parsed = 0;
    for (const auto& row : *rows) parsed += common::parse_json(row.payload).has_value();
    return parsed;
  }

  // The raw reads a working-memory call rests on: the owner's payload, then the entry.
  size_t memory_read() const {
    auto payload = store->read([&](db::ReadTx& tx) { return db::nodes::get_local_node_payload(tx, "node-0"); });
    if (!payload || !*payload) throw std::runtime_error("the owner's payload");
    size_t parsed = common::parse_json(**payload).has_value();
    auto entry = store->read([&](db::ReadTx& tx) { return db::working_memory::get_orchestration_memory(tx, "node-0", "plan"); });
    if (!entry || !*entry) throw std::runtime_error("the working-memory entry");
    return parsed + common::parse_json((*entry)->value_json).has_value();
  }

  test_support::TempDir dir;
  app::AppHandle app;
  std::shared_ptr<db::Store> store;
  std::shared_ptr<mcp::McpServer> server;
  std::string secret;
  double payload_bytes = 0;
};

std::string tool_call(const std::string& name, const Json& arguments) {
  return common::to_compact(
      Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", {{"name", name}, {"arguments", arguments}}}});
}

double micros_of(const std::function<void()>& fn) {
  const auto start = Clock::now();
  fn();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// floor: the raw store read the call rests on (a Bed member).
void compare(benchmark::State& state, const std::string& body, bool measure_peak, size_t (Bed::*floor)() const) {
  const int nodes = static_cast<int>(state.range(0));
  Bed bed(nodes);
  Client client(bed.server->port(), bed.secret);
  std::vector<double> tool_times, raw_times;
  double peak_call_bytes = 0;
  bool tool_first = true;
  for (auto _ : state) {
    auto block = [&](bool tool_side) {
      for (int i = 0; i < 5; ++i) {
        if (tool_side) {
          const int64_t before = g_held.load();
          g_peak.store(before);
          tool_times.push_back(micros_of([&] { client.post(body); }));
          if (client.last_body().find("\"error\"") != std::string::npos) throw std::runtime_error(client.last_body());
          peak_call_bytes = std::max(peak_call_bytes, static_cast<double>(g_peak.load() - before));
        } else {
          raw_times.push_back(micros_of([&] { benchmark::DoNotOptimize((bed.*floor)()); }));
        }
      }
    };
    block(tool_first);
    block(!tool_first);
    tool_first = !tool_first;
  }
  state.counters["nodes"] = nodes;
  state.counters["tool_p50_us"] = percentile(tool_times, 0.5);
  state.counters["raw_p50_us"] = percentile(raw_times, 0.5);
  state.counters["ratio_p50"] = percentile(tool_times, 0.5) / percentile(raw_times, 0.5);
  state.counters["us_per_node"] = percentile(tool_times, 0.5) / nodes;
  if (measure_peak) {
    state.counters["payload_bytes"] = bed.payload_bytes;
    state.counters["peak_call_bytes"] = peak_call_bytes;
    state.counters["peak_ratio"] = peak_call_bytes / bed.payload_bytes;
  }
}

void BM_McpGraphQuery(benchmark::State& state) { compare(state, tool_call("graph_query", Json::object()), true, &Bed::raw_read); }
BENCHMARK(BM_McpGraphQuery)->Arg(1000)->Arg(10000)->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_McpWorkingMemoryGet(benchmark::State& state) {
  compare(state, tool_call("working_memory_get", Json{{"name", "plan"}}), false, &Bed::memory_read);
}
BENCHMARK(BM_McpWorkingMemoryGet)->Arg(1000)->Arg(10000)->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
