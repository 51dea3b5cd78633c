// Spawning and collecting a trivial child through the deadline-bound runner, against a bare
// posix_spawn and waitpid of the same program. The two sides take turns within one benchmark,
// swapping which goes first each round; "overhead_ms" is what the runner adds per child.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>

#include "paired_timing.h"
#include "process/process_runner.h"

extern char** environ;

namespace {

bool run_through_runner() {
  auto out = process_runner::command_output_with_timeout(child_process::Command("/bin/true"), std::chrono::seconds(10),
                                                         "true");
  benchmark::DoNotOptimize(out);
  return out && out->status.success();
}

bool run_raw() {
  char program[] = "/bin/true";
  char* argv[] = {program, nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_RunnerVsRawSpawnOfTrue(benchmark::State& state) {
  const auto ms = bench_pair::time_interleaved(state, run_through_runner, run_raw, "spawning /bin/true failed");
  const double runner_ms = ms.path, raw_ms = ms.floor;
  state.counters["runner_ms"] = runner_ms;
  state.counters["raw_ms"] = raw_ms;
  state.counters["overhead_ms"] = runner_ms - raw_ms;
}
BENCHMARK(BM_RunnerVsRawSpawnOfTrue)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
