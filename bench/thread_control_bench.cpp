// Thread control should cost little beyond the reads it makes.
//
// BM_WaitWakeLatency/N: a parked "wait_for_agents" over N nodes (condition any_done, none done);
// one node's ledger row turns terminal, then the activity watch is bumped and the time until the
// wait answers is measured. In the same iterations the run-status reads of those N nodes are timed
// alone. Goal: ratio at most 1.5. "handoff_ms" is the floor under any parked wait, timed in the
// same iterations: a thread blocked on an activity subscription, from the bump to the moment it
// runs again; "ratio_past_handoff" is (wake - handoff) / reads.
// BM_ShowThread: "show_thread" of a 1,000-node thread in a 10,000-node workspace against listing
// and parsing that workspace alone. Goal: ratio at most 2.
//
//   build/thread_control_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "agents/agent_state.h"
#include "common/json.h"
#include "control_bed.h"
#include "db/nodes/nodes.h"
#include "db/settings/settings.h"
#include "db/store.h"
#include "thread_control/thread_control_service.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace {

using bench_control::Clock;
using bench_control::millis_since;
using bench_control::must;
using bench_control::run_sql;
using common::Json;

// Workspace w1 of the local user with thread t1, the orchestrator "orch" live around a `sleep`
// child, and `agents` assistant nodes that orch controls (ledger "running") in t1; `others` more
// nodes of other threads fill the workspace.
struct Bed {
  Bed(int64_t agents, int64_t thread_nodes, int64_t others) {
    store = must(db::Store::open(dir.path() / "data"));
    must(store->write([&](db::Tx& tx) -> Status {
      TRY(db::settings::local_app_kv_set(tx, "local_user_id", "me"));
      TRY(bench_control::insert_workspace(tx, "me", std::nullopt));
      TRY(bench_control::create_thread(tx));
      auto put = [&](const Json& payload) {
        return db::nodes::upsert_local_node(tx, payload["id"].get<std::string>(), "w1", common::to_compact(payload));
      };
      TRY(put(Json{{"id", "orch"}, {"role", "assistant"}, {"threadId", "t0"}}));
      for (int64_t i = 0; i < agents; ++i) {
        const std::string id = "agent-" + std::to_string(i);
        TRY(put(Json{{"id", id}, {"role", "assistant"}, {"threadId", "t0"}, {"controlled_by_node_id", "orch"}}));
        TRY(run_sql(tx, "INSERT INTO agent_run_ledger (run_id, assistant_node_id, status, phase, started_at, "
                        "updated_at) VALUES ('run-" + id + "', '" + id + "', 'running', 'running', 1, 1)"));
      }
      for (int64_t i = 0; i < thread_nodes; ++i) {
        const std::string id = "t-" + std::to_string(i);
        Json payload{{"id", id}, {"role", i % 2 ? "assistant" : "user"}, {"threadId", "t1"},
                     {"content", std::string(400, 'c')}, {"createdAt", "2026-01-01T00:00:" + std::to_string(10000 + i)}};
        if (i) payload["parentId"] = "t-" + std::to_string(i - 1);
        TRY(put(payload));
      }
      for (int64_t i = 0; i < others; ++i) {
        TRY(put(Json{{"id", "o-" + std::to_string(i)}, {"role", "user"}, {"threadId", "t-other"},
                     {"content", std::string(400, 'o')}}));
      }
      return {};
    }));
    app.emplace(test_support::make_test_app(dir.path() / "app", 2));
    app->manage(store);
    registry = app->try_state<agents::AgentState>();
    orch.emplace(*registry, "orch");
    service.emplace(*app, thread_control::ThreadControlDeps{store, registry, {}, {},
                                                            thread_control::start_activity_waiters(*app, registry)});
  }
  ~Bed() {
    app->stop_services();
    orch.reset();
  }

  void set_agent0(const char* status, const char* terminal) {
    must(store->write([&](db::Tx& tx) {
      return run_sql(tx, std::string("UPDATE agent_run_ledger SET status = '") + status + "', terminal_status = " +
                             terminal + " WHERE assistant_node_id = 'agent-0'");
    }));
  }

  test_support::TempDir dir;
  std::shared_ptr<db::Store> store;
  std::optional<app::AppHandle> app;
  std::shared_ptr<agents::AgentState> registry;
  std::optional<bench_control::LiveCaller> orch;
  std::optional<thread_control::ThreadControlService> service;
};

void BM_WaitWakeLatency(benchmark::State& state) {
  const int64_t n = state.range(0);
  Bed bed(n, 0, 0);
  Json ids = Json::array();
  for (int64_t i = 0; i < n; ++i) ids.push_back("agent-" + std::to_string(i));
  const Json args{{"assistant_node_ids", ids}, {"condition", "any_done"}};
  auto waiters = [&] { return bed.app->try_state<thread_control::ActivityWaiters>(); };
  double wake_total = 0, reads_total = 0, handoff_total = 0;
  int64_t rounds = 0;
  for (auto _ : state) {
    ++rounds;
    auto answer = std::make_shared<std::promise<Clock::time_point>>();
    auto answered = answer->get_future();
    auto pending = bed.service->call("r", "orch", args, "wait_for_agents", [answer](Result<Json> r) {
      if (!r) throw std::runtime_error(r.error());
      answer->set_value(Clock::now());
    });
    while (!waiters() || waiters()->parked_count() != 1) std::this_thread::sleep_for(std::chrono::microseconds(200));
    bed.set_agent0("completed", "'completed'");
    auto bumped = Clock::now();
    bed.registry->activity.bump();
    const double wake_ms = std::chrono::duration<double, std::milli>(answered.get() - bumped).count();
    wake_total += wake_ms;
    state.SetIterationTime(wake_ms / 1000);

    // The bare hand-off: one thread parked on the watch, woken by a bump.
    {
      auto subscription = bed.registry->subscribe_activity();
      std::promise<void> parked;
      std::promise<Clock::time_point> resumed;
      std::thread sleeper([&] {
        parked.set_value();
        subscription.wait();
        resumed.set_value(Clock::now());
      });
      parked.get_future().wait();
      std::this_thread::sleep_for(std::chrono::microseconds(500));  // let it block in the wait
      const auto handoff_bumped = Clock::now();
      bed.registry->activity.bump();
      handoff_total += std::chrono::duration<double, std::milli>(resumed.get_future().get() - handoff_bumped).count();
      sleeper.join();
    }

    // The same reads, also right after a write of the ledger (as the wait's reads are).
    bed.set_agent0("running", "NULL");
    auto started = Clock::now();
    for (const auto& id : ids) must(bed.service->run_status(id.get<std::string>()));
    reads_total += millis_since(started);
  }
  state.counters["wake_ms"] = wake_total / static_cast<double>(rounds);
  state.counters["status_reads_ms"] = reads_total / static_cast<double>(rounds);
  state.counters["ratio"] = wake_total / reads_total;
  state.counters["handoff_ms"] = handoff_total / static_cast<double>(rounds);
  state.counters["ratio_past_handoff"] = (wake_total - handoff_total) / reads_total;
}
BENCHMARK(BM_WaitWakeLatency)->Arg(1)->Arg(50)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ShowThread(benchmark::State& state) {
  Bed bed(0, 1'000, 9'000);
  double show_total = 0, list_total = 0;
  int64_t rounds = 0;
  for (auto _ : state) {
    ++rounds;
    auto started = Clock::now();
    auto view = bed.service->call_and_wait("r", "orch", Json{{"thread_id", "t1"}}, "show_thread");
    const double show_ms = millis_since(started);
    if (!view || (*view)["nodeCount"] != 1'000) state.SkipWithError(view ? "wrong node count" : view.error().c_str());
    show_total += show_ms;
    state.SetIterationTime(show_ms / 1000);

    started = Clock::now();
    auto rows = must(bed.store->read([](db::ReadTx& tx) { return db::nodes::list_local_nodes_for_workspace(tx, "w1"); }));
    size_t parsed = 0;
    for (const auto& row : rows) parsed += common::parse_json(row.payload).has_value();
    benchmark::DoNotOptimize(parsed);
    list_total += millis_since(started);
  }
  state.counters["show_ms"] = show_total / static_cast<double>(rounds);
  state.counters["list_parse_ms"] = list_total / static_cast<double>(rounds);
  state.counters["ratio"] = show_total / list_total;
}
BENCHMARK(BM_ShowThread)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
