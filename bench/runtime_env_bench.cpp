// The tool search path after its first call (goal: under 1 ms) and the whole agent command
// environment preparation with guards on (goal: under 5 ms), in a temporary home and cache.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "process/cli_path.h"
#include "process/command_guards.h"
#include "support/temp_dir.h"

namespace {

void BM_BuildToolPathWarm(benchmark::State& state) {
  cli_path::build_tool_path();  // the login-shell probe runs once per process, outside the loop
  for (auto _ : state) benchmark::DoNotOptimize(cli_path::build_tool_path());
}
BENCHMARK(BM_BuildToolPathWarm)->Unit(benchmark::kMicrosecond);

void BM_PrepareAgentCommandEnv(benchmark::State& state) {
  test_support::TempDir dir;
  ::setenv("HOME", (dir / "home").c_str(), 1);
  ::setenv("QUILLBAY_AGENT_SANDBOX_ROOT", (dir / "agents").c_str(), 1);
  ::setenv("QUILLBAY_SHARED_CACHE_ROOT", (dir / "shared").c_str(), 1);
  const platform::AppDirs dirs = platform::app_dirs_under(dir / "data");
  cli_path::build_tool_path();
  for (auto _ : state) {
    child_process::Command command("node");
    auto status = command_guards::apply_agent_command_env_with_config(command, dirs, "agent-1", "/repos/wt",
                                                                      command_guards::GuardSettings{true});
    if (!status) state.SkipWithError(status.error().c_str());
    benchmark::DoNotOptimize(command);
  }
}
BENCHMARK(BM_PrepareAgentCommandEnv)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
