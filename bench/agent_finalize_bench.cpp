// Finishing agent runs.
//
// Finalisation of a run that changed 1,000 files of a 10,000-file repository, from its snapshot to
// its acknowledgement (commit, record, node, outbox, stored acknowledgement), against the same git
// commands (status, add, commit, diff without contents) run alone on a worktree with the same
// changes in the same run. "vs_git" (goal: at most 1.3) is finalisation time / git time.
//
// Recording an agent range: the run's commits since its base imported into the local commit graph,
// for ranges of 20 and 200 commits; "us_per_commit" should stay flat.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <stdexcept>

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
    auto info = worktree_ledger::create_agent_worktree(app, {repo.path().string(), node, base, "run-" + node, "ws", "echo"});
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

void BM_FinalizeThousandChangedFilesVsGit(benchmark::State& state) {
  World world;
  for (int d = 0; d < 100; ++d) {
    fs::create_directories(world.repo.path() / ("src" + std::to_string(d)));
    for (int f = 0; f < 100; ++f)
      std::ofstream(world.repo.path() / ("src" + std::to_string(d)) / ("file" + std::to_string(f) + ".txt")) << d << f;
  }
  world.base = world.repo.commit_all("10,000 files");
  double finalize_s = 0, git_s = 0;
  int round = 0;
  for (auto _ : state) {
    const std::string node = "node-" + std::to_string(round);
    const std::string alone = "alone-" + std::to_string(round);
    const fs::path tree = world.worktree(node);
    const fs::path plain = world.worktree(alone);
    change_files(tree, 1000, round);
    change_files(plain, 1000, round);

    auto finalize = [&] {
      auto snapshot = world.snapshot(node);
      const auto started = Clock::now();
      auto outcome = agents::finalize_run_snapshot(world.app, snapshot);
      finalize_s += std::chrono::duration<double>(Clock::now() - started).count();
      if (!outcome) throw std::runtime_error(outcome.error());
    };
    auto bare_git = [&] {
      const auto started = Clock::now();
      auto git = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"git", "-C", plain.string()});
        auto result = test_support::run_command(args);
        if (result.exit_code != 0) throw std::runtime_error(result.err);
      };
      git({"status", "--porcelain=v1", "-z", "--untracked-files=all"});
      git({"add", "-A"});
      git({"commit", "-q", "-m", "Change a thousand files"});
      git({"diff", "--name-status", "-z", world.base, "HEAD"});
      git_s += std::chrono::duration<double>(Clock::now() - started).count();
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
  state.counters["finalize_ms"] = finalize_s * 1000 / round;
  state.counters["git_ms"] = git_s * 1000 / round;
  state.counters["vs_git"] = finalize_s / git_s;
}
BENCHMARK(BM_FinalizeThousandChangedFilesVsGit)->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();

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
    check(agents::record_output_commit_for_snapshot(world.app, snapshot, world.repo.path().string(), world.base,
                                                    metadata, std::nullopt, "agent"));
    seconds += std::chrono::duration<double>(Clock::now() - started).count();
  }
  state.counters["us_per_commit"] = seconds * 1e6 / double(round) / double(state.range(0));
}
BENCHMARK(BM_RecordAgentRange)->Arg(20)->Arg(200)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
