// Overhead of the git runner over a bare posix_spawn of the same `git rev-parse HEAD`. The two
// sides take turns within one benchmark, swapping which goes first each round, so machine noise
// falls on both alike. Goal: the runner adds under 1 ms per call ("overhead_ms", "goal_met").
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "git/git_runner.h"
#include "paired_timing.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

struct Fixture {
  test_support::TempDir dir;
  test_support::GitRepo repo{dir / "repo"};
  Fixture() {
    repo.write("a.txt", "a\n");
    repo.commit_all("first");
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

bool run_through_runner(const Fixture& f) {
  auto out = git_workspace::run_git(f.repo.path(), {"rev-parse", "HEAD"});
  benchmark::DoNotOptimize(out);
  return static_cast<bool>(out);
}

// The floor: spawn, read stdout to its end, wait. No stderr pipe, no decoding.
bool run_raw(const Fixture& f) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addchdir_np(&actions, f.repo.path().c_str());
  char* argv[] = {const_cast<char*>("git"), const_cast<char*>("rev-parse"), const_cast<char*>("HEAD"), nullptr};
  pid_t pid;
  const int spawned = posix_spawnp(&pid, "git", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; spawned == 0 && (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  if (spawned == 0) waitpid(pid, &status, 0);
  benchmark::DoNotOptimize(out);
  return spawned == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_RunGitRevParseVsRawSpawn(benchmark::State& state) {
  auto& f = fixture();
  const auto ms = bench_pair::time_interleaved(
      state, [&] { return run_through_runner(f); }, [&] { return run_raw(f); }, "git rev-parse failed");
  const double runner_ms = ms.path, raw_ms = ms.floor;
  state.counters["runner_ms"] = runner_ms;
  state.counters["raw_ms"] = raw_ms;
  state.counters["overhead_ms"] = runner_ms - raw_ms;
  state.counters["goal_met"] = runner_ms - raw_ms < 1.0;
}
BENCHMARK(BM_RunGitRevParseVsRawSpawn)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
