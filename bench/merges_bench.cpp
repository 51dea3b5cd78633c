// Merges on a repository of 10,000 files, each beside the bare git commands it stands on, measured
// alternately in the same run:
//   - "git_merge_apply" ending "clean", against `worktree add`, `merge`, `commit`,
//     `worktree remove`, `update-ref` and `branch -D` run with bare spawns. Goal: within 1.3x
//     (counters apply_ms, raw_ms, ratio).
//   - the same with four sources, each changing a folder of its own, against the same bare
//     commands with git's octopus merge of the four (which the apply cannot use: it gives up on a
//     conflict). Goal: within 1.3x (counters apply_ms, raw_ms, ratio).
//   - finalize_agent_merge_worktree's hold of the repository lock (read from the lock's enter and
//     exit lines in backend.log), against the bare stage, `write-tree`, `commit-tree` and
//     `reset --hard` of an equal worktree. Goal: within 1.3x (counters lock_held_ms, raw_ms, ratio).
//   merges_bench --benchmark_format=json
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "git_floor.h"
#include "common/file_io.h"
#include "git/agent_worktree.h"
#include "git/merge_apply.h"
#include "git/merge_finalize.h"
#include "git/worktree_layout.h"
#include "log/logging.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace {

using bench_git::bare_git;
using bench_git::lock_held_millis;

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

double millis_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The process's log directory: fixed on first use, as logging fixes it for the process.
const fs::path& log_dir() {
  static test_support::TempDir root;
  static const fs::path dir = [] {
    ::setenv("QUILLBAY_LOG_DIR", (root / "logs").c_str(), 1);
    return root / "logs";
  }();
  return dir;
}

// A repository of 10,000 files on main, and branches "feature-a" to "feature-d" that each change
// a few of them, each in a folder of its own.
struct BigRepo {
  test_support::TempDir dir;
  test_support::GitRepo repo{dir / "repo"};
  app::AppHandle app = test_support::make_test_app(dir / "data", 1);
  std::string main_tip, a_tip, b_tip;

  BigRepo() {
    ::setenv("QUILLBAY_WORKTREE_ROOT", (dir / "worktrees").c_str(), 1);
    (void)log_dir();
    (void)logging::init_logging(app.log_context());
    for (int d = 0; d < 100; ++d) {
      fs::create_directories(repo.path() / ("src" + std::to_string(d)));
      for (int f = 0; f < 100; ++f)
        std::ofstream(repo.path() / ("src" + std::to_string(d)) / ("file" + std::to_string(f) + ".txt")) << d << f;
    }
    // No automatic gc or maintenance in the background of either side's figures.
    repo.git({"config", "gc.auto", "0"});
    repo.git({"config", "maintenance.auto", "false"});
    main_tip = repo.commit_all("10,000 files");
    a_tip = branch("feature-a", "src1");
    b_tip = branch("feature-b", "src2");
    branch("feature-c", "src3");
    branch("feature-d", "src4");
    repo.git({"repack", "-adq"});
  }
  std::string branch(const std::string& name, const std::string& folder) {
    repo.git({"checkout", "-q", "-b", name, main_tip});
    for (int f = 0; f < 10; ++f)
      std::ofstream(repo.path() / folder / ("file" + std::to_string(f) + ".txt")) << name << f;
    std::string tip = repo.commit_all(name);
    repo.git({"checkout", "-q", "main"});
    return tip;
  }
  fs::path backend_log() const { return log_dir() / "backend.log"; }
};

// git_merge_apply of sources ending "clean", against the bare commands of the same merge, in
// alternating order.
void measure_clean_apply(benchmark::State& state, const std::vector<std::string>& sources) {
  BigRepo big;
  const fs::path repo = big.repo.path();
  const fs::path scratch = big.dir / "raw-merges";
  fs::create_directories(scratch);
  int round = 0;
  double apply_ms = 0, raw_ms = 0;
  for (auto _ : state) {
    std::string node = "bench-" + std::to_string(round++);
    auto run_apply = [&]() -> bool {
      auto start = Clock::now();
      auto result = git_workspace::git_merge_apply({repo.string(), sources, "main", node, "merge", std::nullopt});
      apply_ms += millis_since(start);
      if (result && result->status == "clean") return true;
      state.SkipWithError(result ? result->status.c_str() : result.error().c_str());
      return false;
    };
    auto run_raw = [&] {
      const std::string branch = "raw-merge-" + node;
      const fs::path worktree = scratch / node;
      auto start = Clock::now();
      bare_git(repo, {"worktree", "add", "-B", branch, worktree.string(), "main"});
      Args merge{"merge", "--no-commit", "--no-ff"};
      merge.insert(merge.end(), sources.begin(), sources.end());
      bare_git(worktree, merge);
      bare_git(worktree, {"commit", "-m", "merge"});
      bare_git(repo, {"worktree", "remove", worktree.string(), "--force"});
      bare_git(repo, {"update-ref", "refs/quillbay/nodes/raw-" + node, "refs/heads/" + branch});
      bare_git(repo, {"branch", "-D", branch});
      raw_ms += millis_since(start);
    };
    // Each side goes first every other round, so neither gains from the other's warm caches.
    if (round % 2 == 0) run_raw();
    if (!run_apply()) break;
    if (round % 2 == 1) run_raw();
  }
  state.counters["apply_ms"] = benchmark::Counter(apply_ms, benchmark::Counter::kAvgIterations);
  state.counters["raw_ms"] = benchmark::Counter(raw_ms, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = raw_ms > 0 ? apply_ms / raw_ms : 0;
}

void BM_MergeApplyClean(benchmark::State& state) { measure_clean_apply(state, {"feature-a"}); }
BENCHMARK(BM_MergeApplyClean)->Unit(benchmark::kMillisecond)->Iterations(6);

void BM_MergeApplyFourSourcesClean(benchmark::State& state) {
  measure_clean_apply(state, {"feature-a", "feature-b", "feature-c", "feature-d"});
}
BENCHMARK(BM_MergeApplyFourSourcesClean)->Unit(benchmark::kMillisecond)->Iterations(6);

// The merge agent's result in a worktree: feature-a's and feature-b's changes written by hand.
void write_merged_content(const fs::path& worktree) {
  for (int f = 0; f < 10; ++f) {
    std::ofstream(worktree / "src1" / ("file" + std::to_string(f) + ".txt")) << "feature-a" << f;
    std::ofstream(worktree / "src2" / ("file" + std::to_string(f) + ".txt")) << "feature-b" << f;
  }
}

void BM_FinalizeAgentMergeLockHold(benchmark::State& state) {
  BigRepo big;
  const fs::path repo = big.repo.path();
  int round = 0;
  double held_ms = 0, raw_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string node = "merge-" + std::to_string(round++);
    auto created = git_workspace::create_agent_worktree({repo.string(), node, big.main_tip, {}, {}, {}}, {});
    const fs::path raw = big.dir / ("raw-" + node);
    bare_git(repo, {"worktree", "add", "-q", "-b", "raw/" + node, raw.string(), big.main_tip});
    if (!created) {
      state.SkipWithError(created.error().c_str());
      break;
    }
    write_merged_content(created->worktree_path);
    write_merged_content(raw);
    state.ResumeTiming();

    auto run_finalize = [&]() -> bool {
      auto done = git_workspace::finalize_agent_merge_worktree(
          {repo.string(), node, big.main_tip, {"feature-a", "feature-b"}, "merge", "main", false});
      if (!done) {
        state.SkipWithError(done.error().c_str());
        return false;
      }
      held_ms += lock_held_millis(big.backend_log(), "worktree_finalize_merge");
      return true;
    };
    auto run_raw = [&] {
      auto start = Clock::now();
      bare_git(raw, {"status", "--porcelain=v1", "-z", "--untracked-files=all"});
      bare_git(raw, {"add", "-A", "--", "src1", "src2"});
      std::string tree = bare_git(raw, {"write-tree"});
      std::string commit =
          bare_git(repo, {"commit-tree", tree, "-p", big.main_tip, "-p", big.a_tip, "-p", big.b_tip, "-m", "merge"});
      bare_git(raw, {"reset", "--hard", commit});
      raw_ms += millis_since(start);
    };
    // Each side goes first every other round, so neither gains from the other's warm caches.
    if (round % 2 == 0) run_raw();
    if (!run_finalize()) break;
    if (round % 2 == 1) run_raw();
  }
  state.counters["lock_held_ms"] = benchmark::Counter(held_ms, benchmark::Counter::kAvgIterations);
  state.counters["raw_ms"] = benchmark::Counter(raw_ms, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = raw_ms > 0 ? held_ms / raw_ms : 0;
}
BENCHMARK(BM_FinalizeAgentMergeLockHold)->Unit(benchmark::kMillisecond)->Iterations(6);

}  // namespace

BENCHMARK_MAIN();
