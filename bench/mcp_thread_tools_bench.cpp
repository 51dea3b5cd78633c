// The MCP thread, commit and template tools should cost little beyond the store reads they make.
//
// BM_McpWorkspaceReads/{tool}: "read_thread" (a 100-node thread, 50 returned) and "query_commits"
// (limit 50) through HTTP on a workspace of 10,000 nodes in 100 threads and 10,000 commits, against
// the store reads alone in the same process: the thread-session listing plus the node listing for
// "read_thread", the commit graph listing for "query_commits". Blocks of calls alternate between
// the tool and its floor, the order swapped every block. Goal: "ratio_p50" (tool p50 / floor p50)
// at most 2.
// BM_McpTemplatesWithOpenWaits: "tools/call list_prompt_templates" from one client while 64 real
// "wait_for_agents" calls sleep in thread control, against the same with none open, blocks
// alternating. Goal: "ratio_p99" at most 2.
//
//   build-bench/mcp_thread_tools_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "agents/agent_state.h"
#include "agents/run_context.h"
#include "agents/run_state.h"
#include "app/mcp_context.h"
#include "db/nodes/nodes.h"
#include "db/store.h"
#include "db/workspaces/threads.h"
#include "graph/commit_import.h"
#include "thread_control/activity_waiters.h"
#include "thread_control/thread_control_service.h"
#include "mcp/server.h"
#include "mcp/tool_families.h"
#include "mcp_bench_support.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

// Each benchmark builds a bed: an application with a store in a temporary folder, filled with rows
// and served over HTTP. The base bed opens the store and adds the user and workspace. The derived
// beds write their threads and nodes and call start() last, because the secret that clients send
// is issued there for one node. The benchmark functions then post JSON-RPC bodies through Client,
// collect latencies in two vectors, one per side, and report percentiles of them as counters.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using common::Json;
using mcp_bench::Client;
using mcp_bench::log_to_own_folder;
using mcp_bench::percentile;

// Far fewer than the 64 waits held open below, so a wait must not occupy a worker for as long as
// it lasts.
constexpr unsigned kWorkerThreads = 4;
// Spread over kThreads this gives 10,000 / 100 = 100 nodes per thread.
constexpr int kNodes = 10'000;
constexpr int kThreads = 100;
constexpr int kCommits = 10'000;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Turns a failed set-up step into an exception, so no timing is taken on a half-filled store.
void check(const Status& status) {
  if (!status) throw std::runtime_error(status.error());
}

// An application with a store, workspace "ws" of the local user "me", and the server with every
// tool family.
struct Bed {
  Bed() : app(test_support::make_test_app(dir.path() / "app", kWorkerThreads)) {
    log_to_own_folder(app);
    auto opened = db::Store::open(dir.path() / "store", {});
    if (!opened) throw std::runtime_error(opened.error());
    store = *opened;
    app.manage(store);
    sql("INSERT INTO local_app_kv (key, value, created_at, updated_at) VALUES ('local_user_id', 'me', 1, 1)");
    sql("INSERT INTO local_workspaces (id, user_id, name, created_at, updated_at, local_updated_at, "
        "cloud_backup_enabled, base_commit_sha) VALUES ('ws', 'me', 'bench', 'c', 'u', 1, 0, 'base')");
  }
  // The server is null when a derived constructor throws before it reaches start(), as this
  // destructor still runs then. Otherwise the server stops before the services of the application
  // it was started on.
  ~Bed() {
    if (server) server->stop();
    app.stop_services();
  }
  // Kept out of the constructor so that derived beds can write their rows first. `node` is the
  // node the secret is issued for, in workspace "ws". Thread control and the tool context get the
  // same store and run registry, so a run registered by a bed is the one the tools look up.
  void start(const std::string& node) {
    mcp::McpServerOptions options;
    options.tools = std::make_shared<mcp::ToolTable>(mcp::build_tool_table());
    // Thread control over the bench's store and run registry, as the set-up hands it to the server.
    auto control = std::make_shared<thread_control::ThreadControlDeps>();
    control->store = store;
    control->registry = app.try_state<agents::AgentState>();
    control->waiters = thread_control::start_activity_waiters(app, control->registry);
    server = mcp::start_mcp_server(app, {app.try_state<app::McpContext>(), mcp::ToolContext{store, control, control->registry}},
                                   std::move(options));
    if (!server) throw std::runtime_error("the MCP server did not start");
    secret = app.try_state<app::McpContext>()->run_secrets().issue("run-bench", node, "ws");
  }
  // Runs one statement in its own write transaction. TRY hands an error out of the lambda as a
  // Status, and check() throws it.
  void sql(const std::string& statement) {
    check(store->write([&](db::Tx& tx) -> Status {
      auto stmt = TRY(tx.conn().prepare(statement));
      TRY(stmt.run());
      return {};
    }));
  }
  void thread(const std::string& id) {
    db::ThreadSessionPayload payload;
    payload.id = id;
    payload.workspace_id = "ws";
    payload.status = "active";
    check(store->write([&](db::Tx& tx) -> Status {
      TRY(db::workspaces::local_first_create_thread_session(tx, "me", payload));
      return {};
    }));
  }
  // Writes all payloads in a single transaction, which spares the 10,000-node bed a commit per
  // node. Each payload must hold a string "id", and the first failing upsert ends the loop.
  void nodes(const std::vector<Json>& payloads) {
    check(store->write([&](db::Tx& tx) -> Status {
      for (const auto& payload : payloads)
        TRY(db::nodes::upsert_local_node(tx, payload["id"].get<std::string>(), "ws", common::to_compact(payload)));
      return {};
    }));
  }

  // Declared first because `app` takes its path during construction; being destroyed last, the
  // folder also outlives the members that use it.
  test_support::TempDir dir;
  app::AppHandle app;
  std::shared_ptr<db::Store> store;
  std::shared_ptr<mcp::McpServer> server;
  std::string secret;
};

// ---- read_thread and query_commits against the store reads ------------------------------------

struct WorkspaceBed : Bed {
  WorkspaceBed() {
    for (int t = 0; t < kThreads; ++t) thread("thread-" + std::to_string(t));
    std::vector<Json> payloads;
    payloads.reserve(kNodes);
    for (int i = 0; i < kNodes; ++i) {
      // Nodes are dealt out in turn, and the parent is the previous node of the same thread: node
      // 207 goes to thread-7 with parent node-107. The first 100 nodes have no predecessor and get
      // an empty parentId.
      const int t = i % kThreads;
      payloads.push_back(Json{{"id", "node-" + std::to_string(i)},
                              {"role", i % 2 ? "assistant" : "user"},
                              {"status", "completed"},
                              {"workspaceId", "ws"},
                              {"threadId", "thread-" + std::to_string(t)},
                              {"parentId", i >= kThreads ? "node-" + std::to_string(i - kThreads) : ""},
                              {"content", "Message " + std::to_string(i) + " of a conversation about the bench."},
                              {"execution_data", {{"meta", {{"agent_id", "codex:gpt:high"}}}}}});
    }
    nodes(payloads);
    std::vector<db::LocalCommitImport> commits;
    commits.reserve(kCommits);
    for (int i = 0; i < kCommits; ++i) {
      db::LocalCommitImport c;
      // The offset gives every number six digits (100000 to 109999), so shas, and the commit times
      // built the same way, sort as text in commit order.
      c.sha = "sha-" + std::to_string(100000 + i);
      // One straight line of history: commit 0 is the root and each later commit has the one
      // before it as its only parent.
      if (i > 0) c.parents = {"sha-" + std::to_string(100000 + i - 1)};
      c.subject = "Commit " + std::to_string(i);
      c.author_name = "Bench";
      c.committed_at = "2026-01-01T00:00:" + std::to_string(100000 + i) + "Z";
      c.source_kind = i % 3 ? "agent" : "external";
      // With as many commits as nodes, every commit names a different node; the modulo keeps the
      // id valid if kCommits is raised.
      c.produced_by_node_id = "node-" + std::to_string(i % kNodes);
      commits.push_back(std::move(c));
    }
    auto imported = graph::import_local_commits_with_parent_closure(*store, "ws", std::move(commits),
                                                                    std::string("refs/heads/main"), std::nullopt);
    if (!imported) throw std::runtime_error(imported.error());
    // node-1 lies in thread-1, so the benchmark's read of thread-7 comes from a node of another
    // thread.
    start("node-1");
  }
};

void BM_McpWorkspaceReads(benchmark::State& state) {
  const bool commits = state.range(0) == 1;
  WorkspaceBed bed;
  const std::string body =
      commits ? R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"query_commits","arguments":{"limit":50}}})"
              : R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"read_thread","arguments":{"thread_id":"thread-7"}}})";
  // Times the bare store reads. The size checks prove that the whole workspace was listed, and the
  // results go out of scope before the clock is read again, so freeing them counts too.
  auto floor = [&] {
    const auto start = Clock::now();
    if (commits) {
      auto graph = graph::list_local_commit_graph(*bed.store, "ws");
      if (!graph || graph->commits.size() != kCommits) throw std::runtime_error("commit graph");
    } else {
      auto threads = bed.store->read([](db::ReadTx& tx) { return db::workspaces::list_thread_sessions_for_workspace(tx, "ws"); });
      auto nodes = bed.store->read([](db::ReadTx& tx) { return db::nodes::list_local_nodes_for_workspace(tx, "ws"); });
      if (!threads || !nodes || nodes->size() != kNodes) throw std::runtime_error("listings");
    }
    return Clock::now() - start;
  };
  Client client(bed.server->port(), bed.secret);
  // An untimed first call: it warms the connection and stops the run if the tool answers with an
  // error, which would otherwise be timed as if it were a result.
  client.post(body);
  if (client.last_body().find("\"error\"") != std::string::npos) throw std::runtime_error(client.last_body());
  std::vector<double> served, floors;
  bool tool_first = true;
  for (auto _ : state) {
    auto block = [&](bool tool_side) {
      // Ten samples per side and block; over the 10 iterations that makes 100 per side, enough for
      // a median.
      for (int i = 0; i < 10; ++i) (tool_side ? served : floors).push_back(micros(tool_side ? client.post(body) : floor()));
    };
    block(tool_first);
    block(!tool_first);
    tool_first = !tool_first;
  }
  state.counters["tool_p50_us"] = percentile(served, 0.5);
  state.counters["floor_p50_us"] = percentile(floors, 0.5);
  state.counters["ratio_p50"] = percentile(served, 0.5) / percentile(floors, 0.5);
}
// Argument 0 selects read_thread and 1 query_commits. Real time is used because the server works
// on other threads, whose CPU time the benchmark thread doesn't show.
BENCHMARK(BM_McpWorkspaceReads)->ArgName("query_commits")->Arg(0)->Arg(1)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- list_prompt_templates beside open waits ----------------------------------------------------

struct WaitBed : Bed {
  WaitBed() {
    thread("t1");
    // "orch" is the caller and "c1" the node it controls, which the waits name as their target.
    nodes({Json{{"id", "orch"}, {"role", "assistant"}, {"threadId", "t1"}, {"workspaceId", "ws"}},
           Json{{"id", "c1"}, {"role", "assistant"}, {"threadId", "t1"}, {"workspaceId", "ws"},
                {"controlled_by_node_id", "orch"}}});
    // Leaves c1 running. Nothing in the bed ends or fails this run, so a wait for "any_failed"
    // stays open.
    sql("INSERT INTO agent_run_ledger (run_id, assistant_node_id, status, phase, started_at, updated_at) "
        "VALUES ('run-c1', 'c1', 'running', 'running', 1, 1)");
    app.manage(std::make_shared<thread_control::ThreadControlSeams>());
    // A real process stands behind orch's registered run, so its pid belongs to something alive
    // for the whole benchmark.
    const char* argv[] = {"sleep", "3600", nullptr};
    // posix_spawnp returns the error number itself, and 0 on success.
    if (::posix_spawnp(&child, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
      throw std::runtime_error("sleep did not start");
    agents::LiveRun run;
    run.pid = static_cast<uint32_t>(child);
    run.auth_token = "token-orch";
    agents::AgentRunContext context;
    context.run_id = "run-orch";
    run.run_state = agents::make_shared_run_state(context, 0);
    check(app.try_state<agents::AgentState>()->register_live_run("orch", std::move(run)));
    start("orch");
  }
  // Runs before ~Bed, so the child is killed and reaped while the server is still up.
  ~WaitBed() {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  size_t parked() const {
    auto waiters = app.try_state<thread_control::ActivityWaiters>();
    return waiters ? waiters->parked_count() : 0;
  }
  pid_t child = 0;
};

void BM_McpTemplatesWithOpenWaits(benchmark::State& state) {
  WaitBed bed;
  const std::string list =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_prompt_templates"}})";
  const std::string wait = R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"wait_for_agents",)"
                           R"("arguments":{"assistant_node_ids":["c1"],"condition":"any_failed"}}})";
  {
    // The probe lives in its own scope so that its connection closes before the blocks start; left
    // open, it would keep the connection count at 2 and the loop ending each block would never
    // finish.
    Client probe(bed.server->port(), bed.secret);
    probe.post(list);
    if (probe.last_body().find("\"error\"") != std::string::npos) throw std::runtime_error(probe.last_body());
  }
  std::vector<double> waiting_times, alone_times;
  bool waiting_first = true;
  for (auto _ : state) {
    auto block = [&](bool with_waits) {
      std::vector<std::unique_ptr<Client>> open;
      if (with_waits) {
        for (int i = 0; i < 64; ++i) {
          open.push_back(std::make_unique<Client>(bed.server->port(), bed.secret));
          // Sends without reading the answer, which lets one thread hold 64 calls open; post()
          // would block on the first.
          open.back()->send_only(wait);
        }
        while (bed.parked() < 64) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      Client client(bed.server->port(), bed.secret);
      // 300 samples per block and 10 iterations give 3,000 per side, so about 30 values lie above
      // the p99.
      for (int i = 0; i < 300; ++i) (with_waits ? waiting_times : alone_times).push_back(micros(client.post(list)));
      open.clear();
      // `client` is still connected here, hence 1 rather than 0. Waiting for the rest to drain
      // keeps waits from one block out of the next one's timings.
      while (bed.parked() > 0 || bed.server->open_connections() > 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    block(waiting_first);
    block(!waiting_first);
    waiting_first = !waiting_first;
  }
  state.counters["waiting_p50_us"] = percentile(waiting_times, 0.5);
  state.counters["alone_p50_us"] = percentile(alone_times, 0.5);
  state.counters["waiting_p99_us"] = percentile(waiting_times, 0.99);
  state.counters["alone_p99_us"] = percentile(alone_times, 0.99);
  state.counters["ratio_p99"] = percentile(waiting_times, 0.99) / percentile(alone_times, 0.99);
}
BENCHMARK(BM_McpTemplatesWithOpenWaits)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
