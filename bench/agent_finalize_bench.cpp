// Finishing agent runs.
//
// Finalisation of a run that changed 1,000 files of a 10,000-file repository, as a live run goes
// through it: from its "provider_stop" event, folded into its run state, through the output
// reader's finalisation (commit, record, node, outbox, ledger) to the output commit, then the
// exit handler's work to the acknowledgement (the worktree's clean-up, the "finalize_ack" event).
// Against the same git commands run alone on a worktree with the same changes, the two taking
// turns: status, add, commit and diff without contents for the output commit ("vs_git_commit",
// goal at most 1.3), those and `git worktree remove` for the acknowledgement ("vs_git_ack", goal
// at most 1.3).
//
// Recording an agent range: the run's commits since its base imported into the local commit graph,
// for ranges of 20 and 200 commits; "us_per_commit" should stay flat.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <stdexcept>

#include "agents/agent_state.h"
#include "agents/emit.h"
#include "agents/finalize.h"
#include "agents/output_commit.h"
#include "agents/worktree_finalize.h"
#include "agents/worktree_ledger.h"
#include "db/ledger/ledger.h"
#include "db/nodes/nodes.h"
#include "git/commit_metadata.h"
#include "support/git_repo.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using common::Json;

void check(const Status& status) {
  if (!status) throw std::runtime_error(status.error());
}

struct World {
  test_support::TempDir dir;
  test_support::GitRepo repo{dir / "repo"};
  std::string base;
  app::AppHandle app = test_support::make_test_app(dir / "app", 2);
  std::shared_ptr<db::Store> store;

  World() {
    ::setenv("QUILLBAY_WORKTREE_ROOT", (dir / "worktrees").c_str(), 1);
    ::setenv("QUILLBAY_AGENT_SANDBOX_ROOT", (dir / "sandboxes").c_str(), 1);
    store = db::Store::open(dir / "data").value();
    app.manage(store);
    check(store->write([](db::Tx& tx) -> Status {
      TRY(tx.conn().exec("INSERT INTO local_workspaces (id, name, created_at, updated_at, local_updated_at) "
                         "VALUES ('ws', 'W', 't', 't', 1)"));
      return db::nodes::upsert_local_node(tx, "U", "ws", R"({"id":"U","role":"user","workspaceId":"ws"})");
    }));
  }

  std::string worktree(const std::string& node) {
    auto info = worktree_ledger::create_agent_worktree(store, {repo.path().string(), node, base, "run-" + node, "ws", "echo"});
    if (!info) throw std::runtime_error(info.error());
    check(store->write([&](db::Tx& tx) {
      return db::nodes::upsert_local_node(
          tx, node, "ws", common::to_compact(Json{{"id", node}, {"role", "assistant"}, {"workspaceId", "ws"}, {"parentId", "U"}}));
    }));
    return info->worktree_path;
  }

  agents::AgentRunSnapshot snapshot(const std::string& node) {
    agents::AgentRunSnapshot s;
    s.assistant_node_id = node;
    s.run_id = "run-" + node;
    s.status = "completed";
    s.content = "Change a thousand files";
    s.repo_path = repo.path().string();
    s.parent_commit = base;
    s.git_branch_name = "quillbay/" + node;
    s.execution_data = Json{{"workspace_id", "ws"}, {"parentId", "U"}, {"meta", Json::object()}};
    return s;
  }
};

void change_files(const fs::path& root, int count, int round) {
  for (int i = 0; i < count; ++i)
    std::ofstream(root / ("src" + std::to_string(i / 100)) / ("file" + std::to_string(i % 100) + ".txt"))
        << "changed " << round << "\n";
}

void BM_FinalizeFromProviderStopVsGit(benchmark::State& state) {
  World world;
  for (int d = 0; d < 100; ++d) {
    fs::create_directories(world.repo.path() / ("src" + std::to_string(d)));
    for (int f = 0; f < 100; ++f)
      std::ofstream(world.repo.path() / ("src" + std::to_string(d)) / ("file" + std::to_string(f) + ".txt")) << d << f;
  }
  world.base = world.repo.commit_all("10,000 files");
  double to_commit_s = 0, to_ack_s = 0, git_commit_s = 0, git_ack_s = 0;
  int round = 0;
  for (auto _ : state) {
    const std::string node = "node-" + std::to_string(round);
    const std::string alone = "alone-" + std::to_string(round);
    const fs::path tree = world.worktree(node);
    const fs::path plain = world.worktree(alone);
    change_files(tree, 1000, round);
    change_files(plain, 1000, round);

    // The live run as its output reader leaves it: a run state holding its context and text.
    agents::AgentRunContext context;
    context.run_id = "run-" + node;
    context.execution_data = Json{{"workspace_id", "ws"}, {"parentId", "U"}, {"meta", Json::object()}};
    context.git_branch_name = "quillbay/" + node;
    context.repo_path = world.repo.path().string();
    context.parent_commit = world.base;
    auto run_state = agents::make_shared_run_state(context, world.app.clock().now_unix_millis());
    agents::LiveRun live;
    live.run_state = run_state;
    (void)world.app.try_state<agents::AgentState>()->register_live_run(node, std::move(live));
    agents::apply_and_emit_agent_event(world.app, node,
                                       Json{{"type", "message_delta"}, {"delta", "Change a thousand files"}});

    auto finalize = [&] {
      const auto started = Clock::now();
      agents::apply_and_emit_agent_event(world.app, node,
                                         Json{{"type", "provider_stop"}, {"provider_status", "completed"}});
      auto status = agents::finalize_run_state_if_ready(world.app, agents::run_deps_of(world.app), node, agents::FinalizeCaller::output_reader);
      const auto committed = Clock::now();
      agents::run_work_left_for_exit(*world.app.try_state<agents::AgentState>(), node);
      const auto acknowledged = Clock::now();
      to_commit_s += std::chrono::duration<double>(committed - started).count();
      to_ack_s += std::chrono::duration<double>(acknowledged - started).count();
      auto row = world.store->read(
          [&](db::ReadTx& tx) { return db::ledger::get_agent_run_ledger_by_assistant(tx, node); });
      if (status != "completed" || !row || !*row || !(*row)->output_commit_sha || fs::exists(tree))
        throw std::runtime_error("the run was not finalised and cleaned up");
    };
    auto bare_git = [&] {
      auto git = [&](std::vector<std::string> args, const fs::path& in) {
        args.insert(args.begin(), {"git", "-C", in.string()});
        auto result = test_support::run_command(args);
        if (result.exit_code != 0) throw std::runtime_error(result.err);
      };
      const auto started = Clock::now();
      git({"status", "--porcelain=v1", "-z", "--untracked-files=all"}, plain);
      git({"add", "-A"}, plain);
      git({"commit", "-q", "-m", "Change a thousand files"}, plain);
      git({"diff", "--name-status", "-z", world.base, "HEAD"}, plain);
      const auto committed = Clock::now();
      git({"worktree", "remove", "--force", plain.string()}, world.repo.path());
      const auto removed = Clock::now();
      git_commit_s += std::chrono::duration<double>(committed - started).count();
      git_ack_s += std::chrono::duration<double>(removed - started).count();
    };
    // The side that runs first meets the write-back of the files both worktrees just got, so the
    // two take turns.
    if (round % 2) {
      bare_git();
      finalize();
    } else {
      finalize();
      bare_git();
    }
    ++round;
  }
  state.counters["to_commit_ms"] = to_commit_s * 1000 / round;
  state.counters["to_ack_ms"] = to_ack_s * 1000 / round;
  state.counters["git_commit_ms"] = git_commit_s * 1000 / round;
  state.counters["git_ack_ms"] = git_ack_s * 1000 / round;
  state.counters["vs_git_commit"] = to_commit_s / git_commit_s;
  state.counters["vs_git_ack"] = to_ack_s / git_ack_s;
  state.counters["goal_met"] = to_commit_s / git_commit_s <= 1.3 && to_ack_s / git_ack_s <= 1.3;
}
BENCHMARK(BM_FinalizeFromProviderStopVsGit)->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_RecordAgentRange(benchmark::State& state) {
  World world;
  world.repo.write("a.txt", "0\n");
  world.base = world.repo.commit_all("base");
  world.repo.git({"checkout", "-q", "-b", "agent"});
  for (int i = 0; i < state.range(0); ++i) {
    world.repo.write("a.txt", std::to_string(i + 1) + "\n");
    world.repo.commit_all("step " + std::to_string(i));
  }
  const std::string tip = world.repo.head();
  auto metadata = git_workspace::read_commit_metadata_sync(world.repo.path(), tip).value();
  double seconds = 0;
  int round = 0;
  for (auto _ : state) {
    // A workspace of its own each round, so every commit is new to the graph.
    const std::string workspace = "ws-" + std::to_string(round++);
    auto snapshot = world.snapshot("node");
    snapshot.execution_data["workspace_id"] = workspace;
    const auto started = Clock::now();
    check(agents::record_output_commit_for_snapshot(world.app, world.store.get(), snapshot,
                                                    world.repo.path().string(), world.base, metadata, std::nullopt,
                                                    "agent"));
    seconds += std::chrono::duration<double>(Clock::now() - started).count();
  }
  state.counters["us_per_commit"] = seconds * 1e6 / double(round) / double(state.range(0));
}
BENCHMARK(BM_RecordAgentRange)->Arg(20)->Arg(200)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
