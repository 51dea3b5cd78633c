// Terminal worktree preparation, each side measured in alternation within the same run:
//   - creation on a repository of 10,000 files against the floor of what it must do anyway:
//     `git worktree add --detach` plus the scaffolding calls run directly. Goal: ratio within 1.3.
//   - reuse at 1,000 and 10,000 files, less the scaffolding walk (the same two scaffolding calls
//     timed on their own): goal flat from 1,000 to 10,000 files.
//   terminal_worktree_bench --benchmark_format=json
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>

#include "git/git_runner.h"
#include "git/repo_identity.h"
#include "git/scaffolding.h"
#include "git/terminal_worktree.h"
#include "git/worktree_config.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A repository of `files` files in folders of 100, with an ignored dependency folder and
// environment file, and a managed worktree base beside it.
struct Repo {
  test_support::TempDir dir;
  std::unique_ptr<test_support::GitRepo> repo;
  std::string head;
  explicit Repo(int files) {
    test_support::use_hermetic_git_env();
    ::setenv("QUILLBAY_WORKTREE_ROOT", (dir / "worktrees").c_str(), 1);
    repo = std::make_unique<test_support::GitRepo>(dir / "repo");
    for (int f = 0; f < files; ++f) {
      fs::path folder = repo->path() / ("src" + std::to_string(f / 100));
      if (f % 100 == 0) fs::create_directories(folder);
      std::ofstream(folder / ("file" + std::to_string(f) + ".txt")) << f << "\n";
    }
    repo->write(".gitignore", "node_modules/\n.env\n");
    head = repo->commit_all("files");
    repo->write("node_modules/pkg/index.js", "x");
    repo->write(".env", "KEY=1\n");
    // The first checkout reads every object from disk; measure warm ones only.
    repo->git({"worktree", "add", "-q", "--detach", (dir / "warm-up").string(), head});
    repo->git({"worktree", "remove", "--force", (dir / "warm-up").string()});
  }
  std::string path() const { return repo->path().string(); }
};

Repo& repo_of(int files) {
  static std::map<int, std::unique_ptr<Repo>> repos;
  auto& r = repos[files];
  if (!r) r = std::make_unique<Repo>(files);
  return *r;
}

void BM_TerminalCreationVersusDirectAdd(benchmark::State& state) {
  Repo& r = repo_of(10'000);
  const fs::path direct = r.dir / "direct";
  const auto config = worktree_config::load_agent_worktree_config(r.repo->path()).value();
  double prepare_ms = 0, direct_ms = 0;
  bool prepare_first = true;
  for (auto _ : state) {
    Result<git_workspace::TerminalWorktreeInfo> info = fail("not run");
    Status direct_done = fail("not run");
    auto prepare = [&] {
      auto t0 = Clock::now();
      info = git_workspace::prepare_terminal_worktree(r.path(), r.head);
      prepare_ms += millis(Clock::now() - t0);
    };
    auto add_directly = [&]() {
      auto t0 = Clock::now();
      direct_done = [&]() -> Status {
        TRY(git_workspace::run_git(r.repo->path(), {"worktree", "add", "--detach", direct.string(), r.head}));
        TRY(git_workspace::link_dependencies(r.repo->path(), direct, config));
        return git_workspace::copy_env_files(r.repo->path(), direct, config);
      }();
      direct_ms += millis(Clock::now() - t0);
    };
    // The first checkout after a removal pays for the file system's catching up, so the two sides
    // take turns going first.
    if (prepare_first) prepare(), add_directly();
    else add_directly(), prepare();
    prepare_first = !prepare_first;
    if (!info || info->reused || !direct_done) {
      state.SkipWithError(!info ? info.error().c_str() : !direct_done ? direct_done.error().c_str() : "reused");
      break;
    }
    state.PauseTiming();
    auto removed = git_workspace::cleanup_terminal_worktree(r.path(), r.head, info->worktree_path);
    (void)git_workspace::run_git(r.repo->path(), {"worktree", "remove", "--force", direct.string()});
    if (!removed || removed->outcome != git_workspace::TerminalWorktreeCleanup::Outcome::Removed)
      state.SkipWithError("clean-up did not remove the terminal worktree");
    state.ResumeTiming();
  }
  state.counters["prepare_ms"] = benchmark::Counter(prepare_ms, benchmark::Counter::kAvgIterations);
  state.counters["direct_ms"] = benchmark::Counter(direct_ms, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = direct_ms > 0 ? prepare_ms / direct_ms : 0;
}
BENCHMARK(BM_TerminalCreationVersusDirectAdd)->Unit(benchmark::kMillisecond)->Iterations(6);

void BM_TerminalReuseApartFromScaffolding(benchmark::State& state) {
  Repo& r = repo_of(static_cast<int>(state.range(0)));
  auto first = git_workspace::prepare_terminal_worktree(r.path(), r.head);
  if (!first) {
    state.SkipWithError(first.error().c_str());
    return;
  }
  const fs::path worktree(first->worktree_path);
  const auto config = worktree_config::load_agent_worktree_config(r.repo->path()).value();
  double reuse_ms = 0, scaffolding_ms = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto info = git_workspace::prepare_terminal_worktree(r.path(), r.head);
    auto t1 = Clock::now();
    auto linked = git_workspace::link_dependencies(r.repo->path(), worktree, config);
    auto copied = git_workspace::copy_env_files(r.repo->path(), worktree, config);
    auto t2 = Clock::now();
    if (!info || !info->reused || !linked || !copied) {
      state.SkipWithError("reuse failed");
      break;
    }
    reuse_ms += millis(t1 - t0);
    scaffolding_ms += millis(t2 - t1);
  }
  state.counters["reuse_ms"] = benchmark::Counter(reuse_ms, benchmark::Counter::kAvgIterations);
  state.counters["scaffolding_ms"] = benchmark::Counter(scaffolding_ms, benchmark::Counter::kAvgIterations);
  state.counters["reuse_less_scaffolding_ms"] =
      benchmark::Counter(reuse_ms - scaffolding_ms, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_TerminalReuseApartFromScaffolding)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
