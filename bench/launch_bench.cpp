// The durable launch should cost little beyond the store calls it makes, and recovery should scale
// with the rows it settles.
//
// BM_LaunchAgainstItsStoreCalls: "launch_agent_message" through the command table, with a run start
// that only admits the run into the ledger, on a workspace of 1,000 nodes; in the same iterations
// the same store calls (row read, graph scope with the plan, claim, both nodes with "starting",
// workspace read, trusted repository path, admission, "accepted") are timed alone. Goal: ratio at most 2.
// BM_RecoveryPass: one pass over 32 abandoned launches against one pass over one. Goal: ratio at
// most 32.
//
//   build/launch_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "common/json.h"
#include "control_bed.h"
#include "db/ledger/ledger.h"
#include "db/nodes/nodes.h"
#include "db/store.h"
#include "db/workspaces/threads.h"
#include "db/workspaces/workspaces.h"
#include "graph/workspace_folders.h"
#include "ipc/command_registry.h"
#include "commands/page_commands.h"
#include "launch/launch_plan.h"
#include "launch/launch_service.h"
#include "launch/launch_validation.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace {

using bench_control::Clock;
using bench_control::millis_since;
using bench_control::must;
using common::Json;

// A store with workspace w1 bound to a real repository, thread t1 and `count` nodes of about 2 KB
// in a chain of replies, plus the application around it with a run start that only admits.
struct Bed {
  // Needs a count of at least 1, because the parent of each later launch is node count - 1: with
  // 1,000 nodes that is node-999. The repository is built in the initialiser list from dir, so dir
  // has to be declared before it.
  explicit Bed(int64_t count) : repo(dir / "repo") {
    repo.write("a.txt", "one\n");
    repo.commit_all("first");
    store = must(db::Store::open(dir / "data"));
    // Workspace, thread and nodes go in as one transaction, so seeding 1,000 nodes does not take
    // 1,000 separate write transactions.
    must(store->write([&](db::Tx& tx) -> Status {
      TRY(bench_control::insert_workspace(tx, std::nullopt, std::filesystem::canonical(repo.path()).string()));
      TRY(bench_control::create_thread(tx));
      for (int64_t i = 0; i < count; ++i) {
        const std::string id = "node-" + std::to_string(i);
        // Adding 100000 keeps the counter six digits wide, so createdAt sorts as text in insertion
        // order: node 9 ends in 100009 and node 10 in 100010, where plain 9 and 10 would sort the
        // other way round.
        Json payload = {{"id", id},          {"role", i % 2 == 0 ? "user" : "assistant"},
                        {"threadId", "t1"},  {"content", std::string(1900, 'c')},
                        {"createdAt", "2026-01-01T00:00:" + std::to_string(100000 + i)}};
        // Node 0 has no parent and ends the chain, so the ancestry of the last node runs through
        // every seeded node.
        if (i > 0) payload["parentId"] = "node-" + std::to_string(i - 1);
        TRY(db::nodes::upsert_local_node(tx, id, "w1", common::to_compact(payload)));
      }
      return {};
    }));
    parent = "node-" + std::to_string(count - 1);
    app.emplace(test_support::make_test_app(dir / "app"));
    app->manage(store);
    // The lambda holds its own shared pointer to the store instead of capturing this, so the store
    // stays alive for as long as a copy of the seam exists.
    seams.start_run = [store = store](const agent_launch::StartAgentRunIntent& intent) {
      return bench_control::admit_only(*store, intent);
    };
    // The application gets a copy of the seams as they are now, so start_run has to be set before
    // this line; later changes to the member would not reach it.
    app->manage(std::make_shared<agent_launch::LaunchSeams>(seams));
  }
  // The services stop while the members still exist. After that the members go in reverse order of
  // declaration: the application before the store, and the directory under them last.
  ~Bed() { app->stop_services(); }

  // Message n: its own request, run and node ids, replying to the last node.
  Json request(int64_t n) const {
    // For n = 7 this gives request composer:7 and run run-7, with u7 replying to the last seeded
    // node and a7 to u7. The parent is the same for every n, so launches do not build on one
    // another.
    const std::string s = std::to_string(n);
    return {{"requestId", "composer:" + s},
            {"runId", "run-" + s},
            {"workspaceId", "w1"},
            {"threadId", "t1"},
            {"parentNodeId", parent},
            {"baseCommit", "abc123"},
            {"userNodeId", "u" + s},
            {"assistantNodeId", "a" + s},
            {"userPrompt", "Go on"},
            {"agentType", "codex"},
            {"currentUserId", "me"},
            {"userNode",
             {{"id", "u" + s}, {"role", "user"}, {"parentId", parent}, {"threadId", "t1"}, {"execution_data", Json::object()}}},
            {"assistantNode",
             {{"id", "a" + s}, {"role", "assistant"}, {"parentId", "u" + s}, {"threadId", "t1"},
              {"execution_data", Json::object()}}}};
  }

  // Removes what message n left, so every launch meets the same workspace.
  void forget(int64_t n) {
    // These ids are derived just as in request(); change both together, or rows stay behind and
    // the next launch meets a different workspace.
    const std::string s = std::to_string(n);
    must(store->write([&](db::Tx& tx) -> Status {
      // The helper binds two values each time, so the deletes with a single key name that key
      // twice.
      auto run_sql = [&](const char* sql, const std::string& a, const std::string& b) -> Status {
        auto stmt = TRY(tx.conn().prepare(sql));
        TRY(stmt.bind_all(a, b));
        TRY(stmt.run());
        return {};
      };
      TRY(run_sql("DELETE FROM local_nodes WHERE id IN (?1, ?2)", "u" + s, "a" + s));
      TRY(run_sql("DELETE FROM agent_run_ledger WHERE run_id = ?1 OR run_id = ?2", "run-" + s, "run-" + s));
      TRY(run_sql("DELETE FROM agent_run_events WHERE run_id = ?1 OR run_id = ?2", "run-" + s, "run-" + s));
      TRY(run_sql("DELETE FROM agent_launch_requests WHERE request_id = ?1 OR request_id = ?2", "composer:" + s,
                  "composer:" + s));
      return {};
    }));
  }

  // The launch's store calls for message n, made directly.
  void store_calls(int64_t n) {
    // Building and parsing the request falls inside the caller's timing, as do the plan and the
    // serialised record below, so calls_total holds more than database time.
    auto req = json_read::read<agent_launch::AgentLaunchRequest>(request(n)).value();
    must(store->read([&](db::ReadTx& tx) { return db::leases::get_agent_launch_request(tx, req.request_id); }));
    // Validation and plan share one read transaction.
    auto plan = must(store->read([&](db::ReadTx& tx) -> Result<agent_launch::LaunchPlan> {
      TRY(agent_launch::validate_graph_scope(tx, req));
      return agent_launch::build_plan(tx, req);
    }));
    const std::string record = common::to_compact(agent_launch::to_json(agent_launch::DurableLaunchRecord{req, plan}));
    // The owner text given here is repeated in both status updates below; keep the three the same.
    must(store->write([&](db::Tx& tx) {
      return db::leases::claim_agent_launch_request(tx, req.request_id, "w1", req.thread_id, req.user_node_id,
                                                    req.assistant_node_id, req.run_id, record, "owner", 120);
    }));
    // Both nodes and the "starting" status share one write transaction, so this step has the cost
    // of one commit, not three.
    must(store->write([&](db::Tx& tx) -> Status {
      TRY(db::nodes::upsert_local_node(tx, req.user_node_id, "w1", common::to_compact(req.user_node)));
      TRY(db::nodes::upsert_local_node(tx, req.assistant_node_id, "w1", common::to_compact(req.assistant_node)));
      return db::leases::update_agent_launch_request(tx, req.request_id, "owner", "starting", std::nullopt);
    }));
    auto workspace = must(store->read([&](db::ReadTx& tx) { return db::workspaces::get_local_workspace_by_id(tx, "w1"); }));
    auto path = must(graph::resolve_trusted_local_workspace_repo_path(*store, "w1", "me", workspace->local_repo_path));
    agent_launch::StartAgentRunIntent intent;
    intent.run_id = req.run_id;
    intent.assistant_node_id = req.assistant_node_id;
    intent.workspace_id = "w1";
    intent.repo_path = path;
    must(bench_control::admit_only(*store, intent));
    must(store->write([&](db::Tx& tx) {
      return db::leases::update_agent_launch_request(tx, req.request_id, "owner", "accepted", std::nullopt);
    }));
  }

  // Declared first so that it is destroyed last: the repository, the store and the application all
  // keep their files below it.
  test_support::TempDir dir;
  test_support::GitRepo repo;
  std::shared_ptr<db::Store> store;
  std::string parent;
  std::optional<app::AppHandle> app;
  agent_launch::LaunchSeams seams;
};

void BM_LaunchAgainstItsStoreCalls(benchmark::State& state) {
  Bed bed(state.range(0));
  command_registry::CommandTable table;
  page_commands::register_launch_commands(table);
  double launch_total = 0, calls_total = 0;
  int64_t n = 0;
  for (auto _ : state) {
    // Counts from 1, so n is both the id of the current message and, after the loop, the number of
    // iterations the totals are divided by.
    ++n;
    auto started = Clock::now();
    auto reply = command_registry::invoke_and_wait(table, *bed.app, "launch_agent_message",
                                                   command_registry::Payload::from_json(Json{{"request", bed.request(n)}}));
    const double launch_ms = millis_since(started);
    if (!reply) state.SkipWithError(reply.error().c_str());
    // The direct calls reuse the ids of message n, so the rows of the launch must go first. The
    // clock restarts afterwards, which keeps this clean-up out of both totals.
    bed.forget(n);
    started = Clock::now();
    bed.store_calls(n);
    calls_total += millis_since(started);
    bed.forget(n);
    launch_total += launch_ms;
    // Manual time is given in seconds, so 5 ms is passed as 0.005. Only the launch counts towards
    // the reported time; the direct calls show up in the counters alone.
    state.SetIterationTime(launch_ms / 1000);
  }
  state.counters["launch_ms"] = launch_total / static_cast<double>(n);
  state.counters["store_calls_ms"] = calls_total / static_cast<double>(n);
  // A ratio of totals, not a mean of ratios per iteration: 30 ms of launches over 20 ms of calls
  // gives 1.5, and one odd iteration weighs only by its time.
  state.counters["ratio"] = launch_total / calls_total;
}
BENCHMARK(BM_LaunchAgainstItsStoreCalls)->Arg(1'000)->UseManualTime()->Unit(benchmark::kMillisecond);

// Seeds `rows` abandoned launches (claimed, stored record with plan, lease long expired).
void seed_abandoned(Bed& bed, int64_t first, int64_t rows) {
  // Uses the ids from first to first + rows - 1; the caller has to forget the same range
  // afterwards.
  for (int64_t n = first; n < first + rows; ++n) {
    auto req = json_read::read<agent_launch::AgentLaunchRequest>(bed.request(n)).value();
    auto plan = must(agent_launch::AgentLaunchService(bed.store).build_plan(req));
    const std::string record = common::to_compact(agent_launch::to_json(agent_launch::DurableLaunchRecord{req, plan}));
    // Only the claim is written, with neither nodes nor a ledger row, so recovery meets launches
    // that stopped right after claiming.
    must(bed.store->write([&](db::Tx& tx) {
      return db::leases::claim_agent_launch_request(tx, req.request_id, "w1", req.thread_id, req.user_node_id,
                                                    req.assistant_node_id, req.run_id, record, "gone", 1);
    }));
    // Setting the expiry to 0 makes the lease expired at once, without waiting for it to run out.
    // The row must already exist, so this follows the claim.
    must(bed.store->write([&](db::Tx& tx) -> Status {
      auto stmt = TRY(tx.conn().prepare("UPDATE agent_launch_requests SET lease_expires_at = 0 WHERE request_id = ?1"));
      TRY(stmt.bind_all(req.request_id));
      TRY(stmt.run());
      return {};
    }));
  }
}

void BM_RecoveryPass(benchmark::State& state) {
  Bed bed(50);
  // The service takes the seams the bed registered with the application, so a recovered launch
  // that starts its run is only admitted too.
  auto service = must(agent_launch::AgentLaunchService::from(*bed.app, {bed.store, *bed.app->try_state<agent_launch::LaunchSeams>()}));
  auto ignore = [](std::string_view) {};
  double one_total = 0, batch_total = 0;
  // Never goes back, so each pass works on new ids: the first iteration uses 0 for the single row
  // and 1 to 32 for the batch, and the second starts at 33.
  int64_t next = 0, passes = 0;
  for (auto _ : state) {
    ++passes;
    seed_abandoned(bed, next, 1);
    auto started = Clock::now();
    // The limit is 32 here as well, so the two passes differ in the number of waiting rows and not
    // in their arguments.
    auto one = service.recover_expired(32, ignore);
    one_total += millis_since(started);
    // The count is checked because a pass that settled fewer rows would look faster than it is.
    if (!one || *one != 1) state.SkipWithError(one ? "one row not settled" : one.error().c_str());
    // The settled row is removed before the batch is seeded, so the second pass starts from the
    // same workspace as the first.
    for (int64_t n = next; n < next + 1; ++n) bed.forget(n);
    next += 1;

    seed_abandoned(bed, next, 32);
    started = Clock::now();
    auto batch = service.recover_expired(32, ignore);
    const double batch_ms = millis_since(started);
    batch_total += batch_ms;
    if (!batch || *batch != 32) state.SkipWithError(batch ? "batch not settled" : batch.error().c_str());
    for (int64_t n = next; n < next + 32; ++n) bed.forget(n);
    next += 32;
    // Only the batch pass feeds the reported time; seeding, clean-up and the single-row pass stay
    // out of it.
    state.SetIterationTime(batch_ms / 1000);
  }
  state.counters["one_row_ms"] = one_total / static_cast<double>(passes);
  state.counters["pass_32_ms"] = batch_total / static_cast<double>(passes);
  // With 1 ms for one row and 20 ms for the batch this gives 20; a value under 32 means a row
  // costs less in a batch than alone.
  state.counters["ratio"] = batch_total / one_total;
}
BENCHMARK(BM_RecoveryPass)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
