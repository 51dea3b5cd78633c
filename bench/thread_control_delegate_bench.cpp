// Delegation should cost little beyond the launch and the git reads it makes.
//
// BM_SendMessageAgainstItsLaunch: "send_message" end to end (caller check, thread, runtime with a
// login profile, the durable launch with a start that only admits) against the durable launch of
// the same request alone. Goal: ratio at most 1.3.
// BM_RepositoryDefaultAgainstItsGit: the repository default of "spawn_thread" against its two git
// reads (the local ref listing and the ref snapshot) alone. Goal: ratio at most 1.2.
//
//   build/thread_control_delegate_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "agents/agent_state.h"
#include "common/json.h"
#include "control_bed.h"
#include "db/leases/leases.h"
#include "db/ledger/ledger.h"
#include "db/login_profiles/login_profiles.h"
#include "db/nodes/nodes.h"
#include "db/settings/settings.h"
#include "db/store.h"
#include "db/workspaces/threads.h"
#include "git/refs.h"
#include "launch/launch_records.h"
#include "launch/launch_service.h"
#include "thread_control/thread_control_runtime.h"
#include "thread_control/thread_control_service.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace {

using bench_control::Clock;
using bench_control::millis_since;
using bench_control::must;
using common::Json;

// One store and one-commit repository with a workspace, a thread, the calling node "orch" and a
// ready default login profile, so that "send_message" has all it needs to reach a launch. The
// set-up runs in a single write, and the app, the service and the live caller are built on that
// store afterwards.
struct Bed {
  Bed() : repo(dir / "repo") {
    repo.write("a.txt", "one\n");
    repo.commit_all("first");
    store = must(db::Store::open(dir.path() / "data"));
    must(store->write([&](db::Tx& tx) -> Status {
      TRY(db::settings::local_app_kv_set(tx, "local_user_id", "me"));
      TRY(bench_control::insert_workspace(tx, "me", std::filesystem::canonical(repo.path()).string()));
      TRY(bench_control::create_thread(tx, "abc123"));
      // The benchmark's message names no provider or model. In this bed they appear only on the
      // calling node, and the profile below has the same provider, "claude".
      TRY(db::nodes::upsert_local_node(tx, "orch", "w1",
                                      common::to_compact(Json{{"id", "orch"}, {"role", "assistant"},
                                                              {"threadId", "t1"}, {"llmProvider", "claude"},
                                                              {"llmModel", "sonnet"}})));
      db::LoginProfile profile;
      profile.id = "claude-1";
      profile.provider = "claude";
      profile.display_name = "Claude";
      profile.auth_type = "claude_oauth";
      profile.status = "ready";
      profile.is_default = true;
      TRY(db::login_profiles::write_login_profile_metadata(tx, profile, std::nullopt, false));
      return {};
    }));
    app.emplace(test_support::make_test_app(dir / "app", 2));
    app->manage(store);
    agent_launch::LaunchSeams seams;
    // The closure holds its own shared_ptr to the store, so copies of the seams kept by the app
    // and the service do not depend on this constructor's locals. The start only admits the run,
    // which keeps the cost of a real agent process out of both timings.
    seams.start_run = [store = store](const agent_launch::StartAgentRunIntent& intent) {
      return bench_control::admit_only(*store, intent);
    };
    // The app gets a copy of the same seams that the service takes below. The launch benchmark
    // reads them back from the app, so both sides go through the same start.
    app->manage(std::make_shared<agent_launch::LaunchSeams>(seams));
    registry = app->try_state<agents::AgentState>();
    orch.emplace(*registry, "orch");
    service.emplace(*app, thread_control::ThreadControlDeps{store, registry, {}, seams,
                                                            thread_control::start_activity_waiters(*app, registry)});
  }
  ~Bed() {
    // Services stop while the caller, the registry and the store still exist. The caller is then
    // dropped by hand, since member order alone would destroy the service, declared last, before
    // it.
    app->stop_services();
    orch.reset();
  }

  // Declaration order matters: the repository is built from a path inside the directory, and
  // members are destroyed in reverse, so the directory goes last, after the store and the
  // repository that live in it.
  test_support::TempDir dir;
  test_support::GitRepo repo;
  std::shared_ptr<db::Store> store;
  std::optional<app::AppHandle> app;
  std::shared_ptr<agents::AgentState> registry;
  std::optional<bench_control::LiveCaller> orch;
  std::optional<thread_control::ThreadControlService> service;
};

// The stored request of a launch, under fresh ids, as the launch alone takes it.
agent_launch::AgentLaunchRequest relabelled(agent_launch::AgentLaunchRequest request, const std::string& n) {
  // Ids are repeated inside the node payloads, so the fields and the JSON have to change together.
  // For n = "3" the user node becomes "u-alone-3" with a path of just itself, and the assistant
  // "a-alone-3" gets it as parent and the path "u-alone-3", "a-alone-3". An id left as it was
  // would point back at the message already sent.
  request.request_id = "alone:" + n;
  request.run_id = "run-alone-" + n;
  request.user_node_id = "u-alone-" + n;
  request.assistant_node_id = "a-alone-" + n;
  request.user_node["id"] = request.user_node_id;
  request.user_node["path_ids"] = Json{request.user_node_id};
  request.assistant_node["id"] = request.assistant_node_id;
  request.assistant_node["parentId"] = request.user_node_id;
  request.assistant_node["path_ids"] = Json{request.user_node_id, request.assistant_node_id};
  request.auth_token = "token";
  return request;
}

// Each iteration sends a message, reads back the launch request which that stored, and launches a
// relabelled copy directly. Both sides thus carry the same content, against the same store.
void BM_SendMessageAgainstItsLaunch(benchmark::State& state) {
  Bed bed;
  auto launcher = must(agent_launch::AgentLaunchService::from(*bed.app, {bed.store, *bed.app->try_state<agent_launch::LaunchSeams>()}));
  double send_total = 0, launch_total = 0;
  int64_t n = 0;
  for (auto _ : state) {
    // Counting starts at 1, so n is both a fresh call id for each message and, after the loop, the
    // number of iterations to divide by.
    const std::string id = std::to_string(++n);
    auto started = Clock::now();
    auto sent = bed.service->call_and_wait(id, "orch", Json{{"message", "Do it"}, {"thread_id", "t1"}}, "send_message");
    const double send_ms = millis_since(started);
    if (!sent) state.SkipWithError(sent.error().c_str());
    send_total += send_ms;
    // Only the send counts as the benchmark's own time, given in seconds. The launch shows up
    // through the counters.
    state.SetIterationTime(send_ms / 1000);

    auto row = must(bed.store->read([&](db::ReadTx& tx) {
      // The stored request is keyed by caller, the byte 0x1f and call id. The id is appended at
      // run time; written inside the literal, a digit after \x1f would be read as part of the
      // escape.
      return db::leases::get_agent_launch_request(tx, std::string("orch\x1f") + id);
    }));
    auto request = relabelled(must(agent_launch::decode_durable_record(row->request_json)).first, id);
    // The clock restarts here so that reading, decoding and relabelling the record are charged to
    // neither side.
    started = Clock::now();
    auto launched = launcher.launch(request);
    launch_total += millis_since(started);
    if (!launched) state.SkipWithError(launched.error().c_str());
  }
  state.counters["send_ms"] = send_total / static_cast<double>(n);
  state.counters["launch_ms"] = launch_total / static_cast<double>(n);
  // A ratio of totals, in which n cancels out: 60 ms of sends over 50 ms of launches gives 1.2.
  state.counters["ratio"] = send_total / launch_total;
}
BENCHMARK(BM_SendMessageAgainstItsLaunch)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_RepositoryDefaultAgainstItsGit(benchmark::State& state) {
  test_support::TempDir dir;
  test_support::GitRepo repo(dir / "repo");
  // Every round changes a.txt so that there is something to commit, then leaves a branch on that
  // commit. The listing therefore meets b0 to b19, each on a different commit, besides the
  // checked-out branch.
  for (int i = 0; i < 20; ++i) {
    repo.write("a.txt", std::to_string(i));
    repo.commit_all("c" + std::to_string(i));
    repo.git({"branch", "b" + std::to_string(i)});
  }
  double full_total = 0, git_total = 0;
  int64_t n = 0;
  for (auto _ : state) {
    ++n;
    auto started = Clock::now();
    auto base = thread_control::repository_default_base(repo.path(), std::nullopt);
    const double full_ms = millis_since(started);
    if (!base) state.SkipWithError("no base");
    full_total += full_ms;
    state.SetIterationTime(full_ms / 1000);

    // The two reads are called directly on the same repository, within the same iteration as the
    // full call, so both sides see the same refs.
    started = Clock::now();
    auto listed = git_workspace::list_local_refs(repo.path());
    auto snapshot = git_workspace::snapshot_git_refs(repo.path(), {"refs/heads/main"});
    benchmark::DoNotOptimize(listed);
    benchmark::DoNotOptimize(snapshot);
    git_total += millis_since(started);
  }
  state.counters["default_ms"] = full_total / static_cast<double>(n);
  state.counters["git_ms"] = git_total / static_cast<double>(n);
  state.counters["ratio"] = full_total / git_total;
}
BENCHMARK(BM_RepositoryDefaultAgainstItsGit)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
