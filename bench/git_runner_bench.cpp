// Overhead of the git runner over a bare posix_spawn of the same `git rev-parse HEAD`, measured in
// the same run. Goal: under 1 ms per call.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "git/git_runner.h"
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

void BM_RunGitRevParse(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto out = git_workspace::run_git(f.repo.path(), {"rev-parse", "HEAD"});
    if (!out) state.SkipWithError(out.error().c_str());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_RunGitRevParse)->Unit(benchmark::kMicrosecond);

// The floor: spawn, one read of stdout, wait. No stderr pipe, no decoding.
void BM_RawPosixSpawnRevParse(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    int fds[2];
    if (pipe(fds) != 0) state.SkipWithError("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addchdir_np(&actions, f.repo.path().c_str());
    char* argv[] = {const_cast<char*>("git"), const_cast<char*>("rev-parse"), const_cast<char*>("HEAD"), nullptr};
    pid_t pid;
    posix_spawnp(&pid, "git", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    char buf[256];
    std::string out;
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status;
    waitpid(pid, &status, 0);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_RawPosixSpawnRevParse)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
