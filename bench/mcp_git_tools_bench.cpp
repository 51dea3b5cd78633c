// The blame and output tools should cost little beyond the git and file work they wrap.
//
// BM_McpGraphBlame: "graph_blame" of a 5,000-line file (changed by three commits) through HTTP,
// against the git layer's blame of the same file at the same commit timed alone in the same run;
// blocks alternate, the order swapped every block. Goal: "ratio_p50" at most 1.5.
// BM_McpShowOutput: "show_output" of a 2,000,000-byte PNG in the run's worktree (the same artifact
// id each time, so the node keeps one entry) against a raw copy of the file plus base64 of its bytes.
// Goal: "ratio_p50" at most 3; "payload_bytes_added" is what one registration adds to the node's
// stored payload.
//
//   build-bench/mcp_git_tools_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>

#include "app/mcp_context.h"
#include "common/base64.h"
#include "db/ledger/ledger.h"
#include "db/nodes/nodes.h"
#include "db/store.h"
#include "git/blame.h"
#include "mcp/server.h"
#include "mcp/tool_families.h"
#include "mcp_bench_support.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace {

namespace fs = std::filesystem;
using common::Json;
using mcp_bench::Client;
using mcp_bench::percentile;
using Clock = std::chrono::steady_clock;

struct Bed {
  Bed() : app(test_support::make_test_app(dir.path() / "app", 4)) {
    mcp_bench::log_to_own_folder(app);
    auto opened = db::Store::open(dir.path() / "store", db::StoreOptions{});
    if (!opened) throw std::runtime_error(opened.error());
    store = *opened;
    app.manage(store);
    mcp::McpServerOptions options;
    options.tools = std::make_shared<mcp::ToolTable>(mcp::build_tool_table());
    server = mcp::start_mcp_server(app, {app.try_state<app::McpContext>(), mcp::ToolContext{store}}, std::move(options));
    if (!server) throw std::runtime_error("the MCP server did not start");
    secret = app.try_state<app::McpContext>()->run_secrets().issue("run-bench", "node-bench", "ws-bench");
  }
  ~Bed() { server->stop(); }

  void node(const Json& payload) {
    auto written = store->write([&](db::Tx& tx) -> Status {
      TRY(db::nodes::upsert_local_node(tx, "node-bench", "ws-bench", common::to_compact(payload)));
      db::AgentRunLedgerUpsert run;
      run.run_id = "run-bench";
      run.assistant_node_id = "node-bench";
      run.workspace_id = "ws-bench";
      run.worktree_path = (dir.path() / "repo").string();
      return db::ledger::upsert_agent_run_ledger(tx, run);
    });
    if (!written) throw std::runtime_error(written.error());
  }
  size_t payload_size() {
    auto payload = store->read([&](db::ReadTx& tx) { return db::nodes::get_local_node_payload(tx, "node-bench"); });
    return payload && *payload ? (*payload)->size() : 0;
  }

  test_support::TempDir dir;
  app::AppHandle app;
  std::shared_ptr<db::Store> store;
  std::shared_ptr<mcp::McpServer> server;
  std::string secret;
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

// Alternating blocks of five tool calls and five floor runs; the p50s and their ratio.
void compare(benchmark::State& state, Client& client, const std::string& body, const std::function<void()>& floor) {
  std::vector<double> tool_times, floor_times;
  bool tool_first = true;
  for (auto _ : state) {
    auto block = [&](bool tool_side) {
      for (int i = 0; i < 5; ++i) {
        if (tool_side) {
          tool_times.push_back(micros_of([&] { client.post(body); }));
          if (client.last_body().find("\"error\"") != std::string::npos) throw std::runtime_error(client.last_body());
        } else {
          floor_times.push_back(micros_of(floor));
        }
      }
    };
    block(tool_first);
    block(!tool_first);
    tool_first = !tool_first;
  }
  state.counters["tool_p50_us"] = percentile(tool_times, 0.5);
  state.counters["floor_p50_us"] = percentile(floor_times, 0.5);
  state.counters["ratio_p50"] = percentile(tool_times, 0.5) / percentile(floor_times, 0.5);
}

void BM_McpGraphBlame(benchmark::State& state) {
  Bed bed;
  test_support::GitRepo repo(bed.dir.path() / "repo");
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "line " + std::to_string(i) + "\n";
  repo.write("big.txt", text);
  repo.commit_all("first");
  for (int change = 1; change <= 2; ++change) {
    text.replace(text.find("line " + std::to_string(change * 1000) + "\n"), 4, "LINE");
    repo.write("big.txt", text);
    repo.commit_all("change " + std::to_string(change));
  }
  const std::string commit = repo.head();
  bed.node({{"id", "node-bench"}, {"workspaceId", "ws-bench"}, {"git_repo_path", repo.path().string()}, {"output_commit_sha", commit}});
  Client client(bed.server->port(), bed.secret);
  compare(state, client, tool_call("graph_blame", {{"node_id", "node-bench"}, {"file_path", "big.txt"}}), [&] {
    auto blamed = git_workspace::git_compute_blame(repo.path(), commit, "big.txt");
    if (!blamed || blamed->entries.size() != 5000) throw std::runtime_error("blame failed");
  });
}
BENCHMARK(BM_McpGraphBlame)->Iterations(6)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_McpShowOutput(benchmark::State& state) {
  Bed bed;
  fs::create_directories(bed.dir.path() / "repo");
  const fs::path png = bed.dir.path() / "repo" / "plot.png";
  std::string bytes(2'000'000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::ofstream(png, std::ios::binary) << bytes;
  bed.node({{"id", "node-bench"}, {"workspaceId", "ws-bench"}, {"role", "assistant"}});
  const size_t before = bed.payload_size();
  Client client(bed.server->port(), bed.secret);
  const std::string body = tool_call("show_output", {{"path", png.string()}, {"id", "plot"}});
  client.post(body);
  state.counters["payload_bytes_added"] = static_cast<double>(bed.payload_size() - before);
  const fs::path copy = bed.dir.path() / "raw-copy.png";
  compare(state, client, body, [&] {
    fs::copy_file(png, copy, fs::copy_options::overwrite_existing);
    std::ifstream in(copy, std::ios::binary);
    std::string read((std::istreambuf_iterator<char>(in)), {});
    std::string url = "data:image/png;base64,";
    common::base64::append_encoded(url, read);
    benchmark::DoNotOptimize(url);
  });
}
BENCHMARK(BM_McpShowOutput)->Iterations(6)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
