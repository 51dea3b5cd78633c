// Spawning and collecting a trivial child through the deadline-bound runner, against a bare
// posix_spawn and waitpid of the same program in the same run.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>

#include "runtime/process_runner.h"

extern char** environ;

namespace {

void BM_RunnerSpawnAndCollectTrue(benchmark::State& state) {
  for (auto _ : state) {
    auto out = process_runner::command_output_with_timeout(child_process::Command("/bin/true"), std::chrono::seconds(10),
                                                           "true");
    if (!out || !out->status.success()) state.SkipWithError("runner failed");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_RunnerSpawnAndCollectTrue)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RawPosixSpawnTrue(benchmark::State& state) {
  char program[] = "/bin/true";
  char* argv[] = {program, nullptr};
  for (auto _ : state) {
    pid_t pid = -1;
    if (posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) state.SkipWithError("spawn failed");
    int status = 0;
    waitpid(pid, &status, 0);
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_RawPosixSpawnTrue)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
