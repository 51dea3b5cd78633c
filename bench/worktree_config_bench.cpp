// Worktree settings and scaffolding costs.
//   worktree_config_bench --benchmark_format=json   (machine-comparable figures)
// Goals: a settings load plus matcher build (done on every use) under 1 ms for a typical file; the
// environment-file walk over a 50,000-file tree stays proportional to the files outside the
// pruned dependency folders.
#include <benchmark/benchmark.h>

#include <fstream>

#include "git/scaffolding.h"
#include "git/worktree_config.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

void BM_LoadSettingsAndBuildMatcher(benchmark::State& state) {
  test_support::TempDir repo;
  worktree_config::AgentWorktreeConfig config;
  config.env_file_patterns = {".env*", "config/*.local", "**/secrets/*.json"};
  config.commit_exclude_patterns = {"dist/", "*.log", "coverage/**", "tmp"};
  if (!worktree_config::save_agent_worktree_config(repo.path(), config)) state.SkipWithError("save failed");
  for (auto _ : state) {
    auto loaded = worktree_config::load_agent_worktree_config(repo.path());
    auto env = worktree_config::compile_gitignore_patterns(loaded->env_file_patterns, "worktree.envFilePatterns");
    auto excl = worktree_config::compile_gitignore_patterns(loaded->commit_exclude_patterns, "worktree.commitExcludePatterns");
    benchmark::DoNotOptimize(env);
    benchmark::DoNotOptimize(excl);
  }
}
BENCHMARK(BM_LoadSettingsAndBuildMatcher)->Unit(benchmark::kMicrosecond);

// 50,000 files: 10,000 in the source tree, 40,000 under node_modules (pruned, never entered).
void BM_EnvFileWalk(benchmark::State& state) {
  test_support::TempDir dir;
  test_support::GitRepo repo(dir / "repo");
  auto make = [&](const fs::path& folder, int count) {
    fs::create_directories(repo.path() / folder);
    for (int i = 0; i < count; ++i) std::ofstream(repo.path() / folder / ("f" + std::to_string(i) + ".txt")) << "x";
  };
  for (int d = 0; d < 100; ++d) make("src/d" + std::to_string(d), 100);
  for (int d = 0; d < 400; ++d) make("node_modules/p" + std::to_string(d), 100);
  auto wt = dir / "wt";
  fs::create_directories(wt);
  worktree_config::AgentWorktreeConfig config;
  for (auto _ : state) {
    auto ok = git_workspace::copy_env_files(repo.path(), wt, config);
    if (!ok) state.SkipWithError(ok.error().c_str());
  }
  state.counters["files_outside_pruned"] = 10000;
}
BENCHMARK(BM_EnvFileWalk)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
