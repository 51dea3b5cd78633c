// History reads the page makes most: "list_all_commits" of 100 commits with statistics, and
// "diff_commits" with content of a 200-file change. Each benchmark reports the git processes one call
// starts (counted once through a counting wrapper put first on PATH) beside its time.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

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

}  // namespace

BENCHMARK_MAIN();
