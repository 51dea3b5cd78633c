// One agent worktree's creation and finalisation on a repository of 10,000 files, as whole figures,
// with how long each held the repository lock (read from the lock's enter/exit lines in
// backend.log).   agent_worktree_bench --benchmark_format=json
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "git_floor.h"
#include "log/logging.h"
#include "common/file_io.h"
#include "agents/worktree_ledger.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace {

using bench_git::lock_held_millis;

namespace fs = std::filesystem;

// The repository, the app and the store are built once before the loop. Each pass then creates a
// worktree, edits one file and finalises it, adding the lock times to two running totals.
void BM_CreateAndFinalizeAgentWorktree(benchmark::State& state) {
  test_support::TempDir dir;
  ::setenv("QUILLBAY_WORKTREE_ROOT", (dir / "worktrees").c_str(), 1);
  ::setenv("QUILLBAY_LOG_DIR", (dir / "logs").c_str(), 1);
  test_support::GitRepo repo(dir / "repo");
  // The 100 by 100 loops give the 10,000 files. Each holds its two indexes run together, so
  // src1/file23.txt and src12/file3.txt both contain "123".
  for (int d = 0; d < 100; ++d) {
    fs::create_directories(repo.path() / ("src" + std::to_string(d)));
    for (int f = 0; f < 100; ++f)
      std::ofstream(repo.path() / ("src" + std::to_string(d)) / ("file" + std::to_string(f) + ".txt")) << d << f;
  }
  std::string parent = repo.commit_all("10,000 files");
  app::AppHandle app = test_support::make_test_app(dir / "data", 0);
  (void)logging::init_logging(app.log_context());
  auto store = db::Store::open(dir / "data").value();
  app.manage(store);

  int round = 0;
  double create_lock = 0, finalize_lock = 0;
  for (auto _ : state) {
    std::string node = "node-" + std::to_string(round++);
    auto info = worktree_ledger::create_agent_worktree(store, {repo.path().string(), node, parent, "run-" + node, {}, {}});
    // SkipWithError does not leave a range-for loop, so the break is needed before the code below
    // dereferences info.
    if (!info) {
      state.SkipWithError(info.error().c_str());
      break;
    }
    create_lock += lock_held_millis(dir / "logs/backend.log", "worktree_create");
    // Changes a committed file, which held "00", so finalising has something to record. The
    // temporary stream closes at the end of the statement, so the text is on disk before the next
    // call.
    std::ofstream(fs::path(info->worktree_path) / "src0/file0.txt") << "changed";
    auto done = git_workspace::finalize_agent_worktree(repo.path().string(), node, "work");
    if (!done) state.SkipWithError(done.error().c_str());
    finalize_lock += lock_held_millis(dir / "logs/backend.log", "worktree_finalize");
  }
  // kAvgIterations divides the sum by the passes: 6 ms over three passes shows as 2.
  state.counters["create_lock_held_ms"] = benchmark::Counter(create_lock, benchmark::Counter::kAvgIterations);
  state.counters["finalize_lock_held_ms"] = benchmark::Counter(finalize_lock, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_CreateAndFinalizeAgentWorktree)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
