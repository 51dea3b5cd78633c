// History reads the page makes most: "list_all_commits" of 100 commits with statistics, and
// "diff_commits" with content of a 200-file change. Each benchmark reports the git processes one call
// starts (counted once through a counting wrapper put first on PATH) beside its time.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "git/commit_metadata.h"
#include "git/diff.h"
#include "support/git_repo.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

struct Fixture {
  test_support::TempDir dir;
  test_support::GitRepo repo{dir / "repo"};
  std::string before_wide, after_wide;
  Fixture() {
    for (int i = 0; i < 100; ++i) {
      repo.write("log.txt", std::to_string(i) + "\n");
      repo.commit_all("commit " + std::to_string(i));
    }
    for (int i = 0; i < 200; ++i) repo.write("wide/f" + std::to_string(i) + ".txt", "a\nb\nc\n");
    before_wide = repo.commit_all("wide before");
    for (int i = 0; i < 200; ++i) repo.write("wide/f" + std::to_string(i) + ".txt", "a\nB\nc\nd\n");
    after_wide = repo.commit_all("wide after");
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Runs fn once with a `git` wrapper first on PATH and returns how many git processes it started.
template <class Fn>
double count_git_processes(Fn&& fn) {
  static test_support::TempDir wrapper_dir;
  auto real_git = test_support::run_shell("command -v git").out;
  while (!real_git.empty() && real_git.back() == '\n') real_git.pop_back();
  fs::path counter = wrapper_dir / "count";
  fs::path wrapper = wrapper_dir / "git";
  std::ofstream(wrapper) << "#!/bin/sh\necho x >> '" << counter.string() << "'\nexec '" << real_git << "' \"$@\"\n";
  chmod(wrapper.c_str(), 0755);
  fs::remove(counter);
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", (wrapper_dir.path().string() + ":" + old_path).c_str(), 1);
  (void)fn();  // only the number of git calls counts here
  setenv("PATH", old_path.c_str(), 1);
  std::ifstream in(counter);
  double lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  return lines;
}

void BM_ListAllCommitsWithStats(benchmark::State& state) {
  auto& f = fixture();
  auto run = [&] {
    auto r = git_workspace::list_all_commits(f.repo.path(), std::nullopt, {}, std::nullopt);
    if (!r || r->size() != 100) state.SkipWithError("unexpected listing");
    return r;
  };
  state.counters["git_processes"] = count_git_processes(run);
  for (auto _ : state) benchmark::DoNotOptimize(run());
}
BENCHMARK(BM_ListAllCommitsWithStats)->Unit(benchmark::kMillisecond);

void BM_DiffCommitsWithContent200Files(benchmark::State& state) {
  auto& f = fixture();
  auto run = [&] {
    auto r = git_workspace::diff_commits(f.repo.path(), f.before_wide, f.after_wide, true);
    if (!r || r->files.size() != 200) state.SkipWithError("unexpected diff");
    return r;
  };
  state.counters["git_processes"] = count_git_processes(run);
  for (auto _ : state) benchmark::DoNotOptimize(run());
}
BENCHMARK(BM_DiffCommitsWithContent200Files)->Unit(benchmark::kMillisecond);

// Each call interleaved with its raw floor (one plain git run over the same commits), so that drift
// in process start cost falls on both sides; "ratio" is the call's time over the floor's.
template <class Call, class Floor>
void paired(benchmark::State& state, Call&& call, Floor&& floor) {
  using Clock = std::chrono::steady_clock;
  Clock::duration ours{}, raw{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(call());
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(floor());
    ours += t1 - t0;
    raw += Clock::now() - t1;
  }
  state.counters["ratio"] = std::chrono::duration<double>(ours) / std::chrono::duration<double>(raw);
}

void BM_ListAllCommitsOverOneGitLog(benchmark::State& state) {
  auto& f = fixture();
  paired(
      state, [&] { return git_workspace::list_all_commits(f.repo.path(), std::nullopt, {}, std::nullopt); },
      [&] { return test_support::run_command({"git", "-C", f.repo.path().string(), "log", "--all", "-100", "--numstat"}); });
}
BENCHMARK(BM_ListAllCommitsOverOneGitLog)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_DiffCommitsOverOneGitDiff(benchmark::State& state) {
  auto& f = fixture();
  paired(
      state, [&] { return git_workspace::diff_commits(f.repo.path(), f.before_wide, f.after_wide, true); },
      [&] {
        return test_support::run_command(
            {"git", "-C", f.repo.path().string(), "diff", "--numstat", "--patch", f.before_wide, f.after_wide});
      });
}
BENCHMARK(BM_DiffCommitsOverOneGitDiff)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
