// The two costly reads of refs and lines, each beside the bare git processes it stands on, measured
// in the same run:
//   - "list_addable_commit_candidates" with 30 branches and 50 known commits, against replaying the
//     very argument lists it ran (recorded once through a wrapper first on PATH) with bare spawns.
//     Goal: within 1.2x of the replay, and git processes at most two per candidate id plus a constant
//     (counters: git_processes, candidate_ids).
//   - "git_compute_blame" of a 5,000-line file with 200 commits of history, against `show`,
//     `blame --porcelain` and `hash-object` of the same bytes run with bare spawns. Goal: within 1.3x.
//   git_refs_bench --benchmark_format=json
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "git_floor.h"
#include "git/blame.h"
#include "git/commit_candidates.h"
#include "support/git_repo.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace {

using bench_git::bare_git;

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Runs fn once with a `git` wrapper first on PATH and returns the argument list of every git process
// it started, in order.
template <class Fn>
std::vector<Args> record_git_calls(Fn&& fn) {
  test_support::TempDir wrapper_dir;
  std::string real_git = test_support::run_shell("command -v git").out;
  while (!real_git.empty() && real_git.back() == '\n') real_git.pop_back();
  fs::path log = wrapper_dir / "calls";
  fs::path wrapper = wrapper_dir / "git";
  // Each argument ends with NUL; each call ends with a line feed after its last NUL.
  std::ofstream(wrapper) << "#!/bin/sh\n{ for a in \"$@\"; do printf '%s\\0' \"$a\"; done; printf '\\n'; } >> '"
                         << log.string() << "'\nexec '" << real_git << "' \"$@\"\n";
  chmod(wrapper.c_str(), 0755);
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", (wrapper_dir.path().string() + ":" + old_path).c_str(), 1);
  fn();
  setenv("PATH", old_path.c_str(), 1);

  std::ifstream in(log, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<Args> calls(1);
  std::string arg;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\0') {
      calls.back().push_back(std::move(arg));
      arg.clear();
      if (i + 1 < bytes.size() && bytes[i + 1] == '\n') {
        calls.emplace_back();
        ++i;
      }
    } else if (bytes[i] == '\n' && arg.empty()) {
      calls.emplace_back();  // a call without arguments
    } else {
      arg += bytes[i];
    }
  }
  if (calls.back().empty()) calls.pop_back();
  return calls;
}

// ---- Candidates ---------------------------------------------------------------------------------

// main: r - base - c1 … c80 (HEAD); 25 branches on that line, 5 on a line from r that the base does
// not reach; 50 known commits c1 … c50.
struct CandidatesFixture {
  test_support::TempDir dir;
  test_support::GitRepo repo{dir / "repo"};
  std::string base;
  std::vector<std::string> known;
  CandidatesFixture() {
    repo.write("a.txt", "a\n");
    std::string root = repo.commit_all("root");
    base = commit("base");
    std::vector<std::string> line;
    for (int i = 1; i <= 80; ++i) line.push_back(commit("c" + std::to_string(i)));
    for (int i = 0; i < 25; ++i) repo.git({"branch", "topic-" + std::to_string(i), line[i * 3 + 2]});
    repo.git({"checkout", "-q", "--detach", root});
    for (int i = 0; i < 5; ++i) {
      commit("off" + std::to_string(i));
      repo.git({"branch", "off-" + std::to_string(i)});
    }
    repo.git({"checkout", "-q", "main"});
    known.assign(line.begin(), line.begin() + 50);
  }
  std::string commit(const std::string& message) {
    repo.git({"commit", "-q", "--allow-empty", "-m", message});
    return repo.head();
  }
};

CandidatesFixture& candidates_fixture() {
  static CandidatesFixture f;
  return f;
}

Result<std::vector<git_workspace::AddableCommitCandidate>> list_candidates(CandidatesFixture& f) {
  return git_workspace::list_addable_commit_candidates(f.repo.path(), f.base, std::nullopt, f.known);
}

void BM_ListAddableCommitCandidates(benchmark::State& state) {
  auto& f = candidates_fixture();
  std::vector<Args> calls = record_git_calls([&] { (void)list_candidates(f); });
  size_t ids = 0;
  for (const auto& call : calls) ids += !call.empty() && call[0] == "merge-base";
  state.counters["git_processes"] = static_cast<double>(calls.size());
  state.counters["candidate_ids"] = static_cast<double>(ids);
  for (auto _ : state) {
    auto r = list_candidates(f);
    if (!r || r->size() != 80) state.SkipWithError("unexpected candidates");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ListAddableCommitCandidates)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReplayCandidateGitCallsBare(benchmark::State& state) {
  auto& f = candidates_fixture();
  std::vector<Args> calls = record_git_calls([&] { (void)list_candidates(f); });
  state.counters["git_processes"] = static_cast<double>(calls.size());
  for (auto _ : state)
    for (const auto& call : calls) benchmark::DoNotOptimize(bare_git(f.repo.path(), call));
}
BENCHMARK(BM_ReplayCandidateGitCallsBare)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- Blame --------------------------------------------------------------------------------------

// big.txt: 5,000 lines; each of 200 commits rewrites 25 of them.
struct BlameFixture {
  test_support::TempDir dir;
  test_support::GitRepo repo{dir / "repo"};
  std::string head;
  BlameFixture() {
    std::vector<std::string> lines(5000);
    for (size_t i = 0; i < lines.size(); ++i) lines[i] = "line " + std::to_string(i) + " of the original text";
    for (int c = 0; c < 200; ++c) {
      for (int k = 0; k < 25; ++k) lines[static_cast<size_t>(c * 25 + k)] = "changed in commit " + std::to_string(c);
      std::ostringstream text;
      for (const auto& l : lines) text << l << '\n';
      repo.write("big.txt", text.str());
      head = repo.commit_all("commit " + std::to_string(c));
    }
  }
};

BlameFixture& blame_fixture() {
  static BlameFixture f;
  return f;
}

void BM_ComputeBlame5000Lines(benchmark::State& state) {
  auto& f = blame_fixture();
  for (auto _ : state) {
    auto r = git_workspace::git_compute_blame(f.repo.path(), f.head, "big.txt");
    if (!r || r->total_lines != 5000 || !r->file_hash) state.SkipWithError("unexpected blame");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ComputeBlame5000Lines)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareShowBlameHashObject(benchmark::State& state) {
  auto& f = blame_fixture();
  test_support::TempDir scratch;
  fs::path file = scratch / "blame.tmp";
  for (auto _ : state) {
    std::string content = bare_git(f.repo.path(), {"show", f.head + ":big.txt"});
    std::string porcelain = bare_git(f.repo.path(), {"blame", "--porcelain", f.head, "--", "big.txt"});
    std::ofstream(file, std::ios::binary) << content;
    std::string hash = bare_git(f.repo.path(), {"hash-object", "--no-filters", "--", file.string()});
    if (content.empty() || porcelain.empty() || hash.empty()) state.SkipWithError("bare git failed");
    benchmark::DoNotOptimize(porcelain);
  }
}
BENCHMARK(BM_BareShowBlameHashObject)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
