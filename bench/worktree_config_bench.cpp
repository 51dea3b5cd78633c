// Worktree settings and scaffolding costs.
//   worktree_config_bench --benchmark_format=json   (machine-comparable figures)
// Goals: a settings load plus matcher build (done on every use) under 1 ms for a typical file; the
// environment-file walk over a 50,000-file tree stays proportional to the files outside the
// pruned dependency folders; placing a mistyped member of a 0.9 MiB file behind a value nested 500
// deep costs a small multiple of reading the valid file (one more pass over the text, whatever the
// depth).
#include <benchmark/benchmark.h>

#include <fstream>

#include "git/scaffolding.h"
#include "git/worktree_config.h"
#include "paired_timing.h"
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

// A settings file of about 0.9 MiB whose bulk lies at the bottom of a value nested 500 deep, before
// the worktree member with copyEnvFiles as given.
std::string deep_settings(std::string_view copy_env_files) {
  std::string text = "{\"notes\": ";
  for (int i = 0; i < 250; ++i) text += "[{\"k\":\n";
  text += "[";
  for (int i = 0; i < 34000; ++i) text += i ? ",\"padding line 0123456789\"" : "\"padding line 0123456789\"";
  text += "]";
  for (int i = 0; i < 250; ++i) text += "}]";
  return text + ",\n\"worktree\": {\"copyEnvFiles\": " + std::string(copy_env_files) + "}}\n";
}

void BM_PlaceMistypedMemberBehindDeepValueVsReadValidFile(benchmark::State& state) {
  test_support::TempDir mistyped, valid;
  for (const auto& [repo, value] : {std::pair{mistyped.path(), "\"no\""}, std::pair{valid.path(), "false"}}) {
    fs::create_directories(repo / ".quillbay");
    std::ofstream(repo / ".quillbay" / "config.json") << deep_settings(value);
  }
  const auto ms = bench_pair::time_interleaved(
      state,
      [&] {
        auto loaded = worktree_config::load_agent_worktree_config(mistyped.path());
        return !loaded && loaded.error().ends_with("expected a boolean at line 252 column 33");
      },
      [&] { return worktree_config::load_agent_worktree_config(valid.path()).has_value(); },
      "the mistyped file was not placed, or the valid one did not read");
  state.counters["placed_ms"] = ms.path;
  state.counters["valid_read_ms"] = ms.floor;
  state.counters["ratio"] = ms.path / ms.floor;
}
BENCHMARK(BM_PlaceMistypedMemberBehindDeepValueVsReadValidFile)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
