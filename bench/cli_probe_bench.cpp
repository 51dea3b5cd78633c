// The environment check against five stand-in probes (tiny shell scripts first on PATH), measured
// in the same run as spawning the same five command lines directly (posix_spawnp, both outputs
// piped and drained, waitpid). Goal: ratio (check / direct) within 1.2.
//   cli_probe_bench --benchmark_format=json
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "git/cli_probe.h"
#include "support/fake_programs.h"
#include "support/temp_dir.h"

// POSIX leaves this declaration to the program. Handing it to posix_spawnp gives the direct
// children the current environment, including the changed PATH.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The path member is optional so that it can be filled after the scripts exist. Being declared
// after dir, it is also destroyed before the directory the scripts live in.
struct Fixture {
  test_support::TempDir dir;
  std::optional<test_support::PathPrefix> path;
  Fixture() {
    test_support::write_script(dir / "bin", "git", "echo 'git version 2.39.5'");
    // The codex script succeeds for --version and exits 1 for other arguments, so its login status
    // reads as signed out. The claude script exits 0 either way.
    test_support::write_script(dir / "bin", "codex",
                               "case \"$1\" in --version) echo 'codex-cli 9.9.9';; *) echo 'Not logged in' >&2; exit 1;; esac");
    test_support::write_script(dir / "bin", "claude",
                               "case \"$1\" in --version) echo '3.0.0 (Claude Code)';; *) echo 'Logged in';; esac");
    path.emplace(dir / "bin");
  }
};

// The library may call the benchmark function several times while it settles on an iteration
// count; the static keeps one set of scripts and one PATH change for all those calls.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// The floor for one probe: spawn through PATH, drain stdout and stderr, reap.
void spawn_directly(const std::vector<const char*>& argv_in) {
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input comes from /dev/null, so a probe that reads it gets end of file at once instead
  // of waiting on the terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, err[0]);
  std::vector<char*> argv;
  for (const char* a : argv_in) argv.push_back(const_cast<char*>(a));
  argv.push_back(nullptr);
  pid_t pid;
  posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to drop its write ends: while one stays open, the reads below would not see end
  // of file and the loop would not finish.
  close(out[1]);
  close(err[1]);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string text[2];
  char buf[4096];
  // Counts the pipes still open. Polling both together keeps the child from blocking on a full
  // stderr pipe while the parent waits on stdout, or the reverse.
  for (int open = 2; open > 0;) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      // Tests for any event, not just POLLIN, because a closed pipe may report only POLLHUP.
      if (fds[i].fd < 0 || !fds[i].revents) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        text[i].append(buf, static_cast<size_t>(n));
        continue;
      }
      close(fds[i].fd);
      // poll skips entries with a negative descriptor, so the finished pipe no longer wakes the
      // loop.
      fds[i].fd = -1;
      --open;
    }
  }
  int status;
  waitpid(pid, &status, 0);
  benchmark::DoNotOptimize(text);
}

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Both sides in alternation, so load on the machine falls on each alike.
void BM_CheckLocalEnvironmentVersusDirectSpawns(benchmark::State& state) {
  // Called ahead of the loop so that writing the scripts stays out of the timing.
  fixture();
  double check_ms = 0, direct_ms = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto env = git_workspace::check_local_environment();
    auto t1 = Clock::now();
    spawn_directly({"git", "--version"});
    spawn_directly({"codex", "--version"});
    spawn_directly({"codex", "login", "status"});
    spawn_directly({"claude", "--version"});
    spawn_directly({"claude", "auth", "status"});
    auto t2 = Clock::now();
    // codex_auth is expected to be false, since its script exits 1; the other three are expected
    // to be true.
    if (!env.git.installed || !env.codex.installed || env.codex_auth.installed || !env.claude_auth.installed)
      state.SkipWithError("the stand-in probes answered unexpectedly");
    check_ms += millis(t1 - t0);
    direct_ms += millis(t2 - t1);
  }
  state.counters["check_ms"] = benchmark::Counter(check_ms, benchmark::Counter::kAvgIterations);
  state.counters["direct_ms"] = benchmark::Counter(direct_ms, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = direct_ms > 0 ? check_ms / direct_ms : 0;
}
BENCHMARK(BM_CheckLocalEnvironmentVersusDirectSpawns)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
