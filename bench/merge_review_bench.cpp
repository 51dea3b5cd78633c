// Merge review, each side measured in alternation within the same run (the order flips every
// round) against the floor of what it must do anyway:
//   - a review worktree's creation and clean-up on a repository of 5,000 files against bare
//     `git worktree add --detach` plus `git worktree remove --force`. Goal: ratio within 1.3.
//   - 10,000 runner lines of 200 bytes stored, logged and sent as events, in the bursts the process
//     module delivers, against bare inserts of the same rows in one transaction. Goal: within 3.
//     Then one 10 MB line through the line splitter and the same handling: the resident memory
//     after it, against before it.
//   - a review's start of 20 files and 3 sources, up to its runner's end and clean-up, against the
//     same git commands spawned bare one after the other. Goal: ratio within 1.3.
//   merge_review_bench --benchmark_format=json
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>

#include "agents/run_services.h"
#include "db/store.h"
#include "db/telemetry/telemetry.h"
#include "git_floor.h"
#include "log/logging.h"
#include "merge_review/review.h"
#include "merge_review/runner_invocation.h"
#include "merge_review/runner_output.h"
#include "merge_review/workspace.h"
#include "process/line_splitter.h"
#include "process/streaming_child.h"
#include "support/fake_programs.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using common::Json;
using bench_git::bare_git;

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Runs a and b once each, in the order that flips every round.
template <class A, class B>
void alternate(bool& a_first, A&& a, B&& b) {
  if (a_first) a(), b();
  else b(), a();
  a_first = !a_first;
}

size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// A repository of `files` files in folders of 100, plus three sources that each change every
// twentieth file, all branched from the first commit.
struct Repo {
  test_support::TempDir dir;
  std::unique_ptr<test_support::GitRepo> repo;
  std::string target;
  std::vector<std::string> sources;
  explicit Repo(int files) {
    test_support::use_hermetic_git_env();
    ::setenv("QUILLBAY_AGENT_SANDBOX_ROOT", (dir / "sandboxes").c_str(), 1);
    ::setenv("QUILLBAY_SHARED_CACHE_ROOT", (dir / "shared").c_str(), 1);
    repo = std::make_unique<test_support::GitRepo>(dir / "repo");
    for (int f = 0; f < files; ++f) {
      fs::path folder = repo->path() / ("src" + std::to_string(f / 100));
      if (f % 100 == 0) fs::create_directories(folder);
      std::ofstream(folder / ("file" + std::to_string(f) + ".txt")) << "line " << f << "\nsecond\nthird\n";
    }
    const std::string base = repo->commit_all("files");
    for (int s = 0; s < 3; ++s) {
      repo->git({"checkout", "-q", "-b", "source" + std::to_string(s), base});
      for (int f = 0; f < 20; ++f) repo->write(file(f), "line " + std::to_string(f) + "\nsource " + std::to_string(s) + "\nthird\n");
      sources.push_back(repo->commit_all("source " + std::to_string(s)));
    }
    repo->git({"checkout", "-q", "main"});
    for (int f = 0; f < 20; ++f) repo->write(file(f), "target\nsecond\nthird\n");
    target = repo->commit_all("target");
    // The first checkout reads every object from disk; measure warm ones only.
    repo->git({"worktree", "add", "-q", "--detach", (dir / "warm-up").string(), target});
    repo->git({"worktree", "remove", "--force", (dir / "warm-up").string()});
  }
  static std::string file(int f) { return "src" + std::to_string(f / 100) + "/file" + std::to_string(f) + ".txt"; }
};

Repo& repo_of(int files) {
  static std::map<int, std::unique_ptr<Repo>> repos;
  auto& r = repos[files];
  if (!r) r = std::make_unique<Repo>(files);
  return *r;
}

void BM_ReviewWorktreeVersusBareWorktree(benchmark::State& state) {
  Repo& r = repo_of(5'000);
  const fs::path bare = r.dir / "bare";
  double review_ms = 0, bare_ms = 0;
  bool review_first = true;
  for (auto _ : state) {
    alternate(
        review_first,
        [&] {
          auto t0 = Clock::now();
          auto created = merge_review::create_review_workspace(r.repo->path().string(), r.target);
          if (created) merge_review::cleanup_review_workspace(created->first, created->second);
          else state.SkipWithError(created.error().c_str());
          review_ms += millis(Clock::now() - t0);
        },
        [&] {
          auto t0 = Clock::now();
          bare_git(r.repo->path(), {"worktree", "add", "--detach", bare.string(), r.target});
          bare_git(r.repo->path(), {"worktree", "remove", "--force", bare.string()});
          bare_ms += millis(Clock::now() - t0);
        });
  }
  state.counters["review_ms"] = benchmark::Counter(review_ms, benchmark::Counter::kAvgIterations);
  state.counters["bare_ms"] = benchmark::Counter(bare_ms, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = review_ms / bare_ms;
}
BENCHMARK(BM_ReviewWorktreeVersusBareWorktree)->Unit(benchmark::kMillisecond)->Iterations(20);

// The runner's lines as the review handles them: an application with a store, logging and an event
// sink that counts.
struct OutputWorld {
  test_support::TempDir dir;
  app::AppHandle app = test_support::make_test_app(dir / "app", 2);
  std::shared_ptr<db::Store> store;
  std::atomic<size_t> emitted{0};
  OutputWorld() {
    ::setenv("QUILLBAY_LOG_DIR", (dir / "logs").c_str(), 1);
    (void)logging::init_logging(app.log_context());
    store = db::Store::open(dir / "data").value();
    app.manage(store);
    app.set_event_sink([this](std::string_view, const Json&) { emitted.fetch_add(1, std::memory_order_relaxed); });
  }
};

std::vector<std::string> runner_lines(size_t count) {
  std::vector<std::string> lines;
  for (size_t i = 0; i < count; ++i) {
    std::string line = "{\"id\":\"i" + std::to_string(i) + "\",\"message\":\"";
    line += std::string(200 - line.size() - 19, 'x');
    line += "\",\"type\":\"issue\"}";
    lines.push_back(std::move(line));
  }
  return lines;
}

void BM_RunnerOutputVersusBareInserts(benchmark::State& state) {
  OutputWorld world;
  const auto lines = runner_lines(10'000);
  double handled_ms = 0, bare_ms = 0;
  bool handled_first = true;
  int round = 0;
  for (auto _ : state) {
    const std::string run = "run-" + std::to_string(round++);
    alternate(
        handled_first,
        [&] {
          auto t0 = Clock::now();
          for (size_t at = 0; at < lines.size(); at += process_stream::kMaxLinesPerBatch) {
            std::vector<std::string> burst(lines.begin() + at,
                                           lines.begin() + std::min(lines.size(), at + process_stream::kMaxLinesPerBatch));
            merge_review::handle_stdout_lines(world.app, world.store.get(), run, burst);
          }
          handled_ms += millis(Clock::now() - t0);
        },
        [&] {
          auto t0 = Clock::now();
          (void)world.store->write([&](db::Tx& tx) -> Status {
            for (const auto& line : lines) TRY(db::telemetry::log_event(tx, "bare-" + run, "merge_review:issue", line));
            return {};
          });
          bare_ms += millis(Clock::now() - t0);
        });
  }
  state.counters["handled_ms"] = benchmark::Counter(handled_ms, benchmark::Counter::kAvgIterations);
  state.counters["bare_ms"] = benchmark::Counter(bare_ms, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = handled_ms / bare_ms;
  state.counters["emitted"] = static_cast<double>(world.emitted.load());

  // One 10 MB line, fed in pipe-sized reads, split, bounded and handled.
  malloc_trim(0);
  const size_t before = resident_bytes();
  {
    process_stream::LineSplitter splitter(merge_review::runner_line_limits());
    const std::string chunk(64 * 1024, 'y');
    std::vector<std::string> out;
    for (size_t fed = 0; fed < (10u << 20); fed += chunk.size())
      splitter.feed(chunk, [&](std::string line) { out.push_back(std::move(line)); });
    splitter.feed("\n", [&](std::string line) { out.push_back(std::move(line)); });
    merge_review::handle_stdout_lines(world.app, world.store.get(), "big-line", out);
  }
  malloc_trim(0);
  state.counters["rss_before_mb"] = static_cast<double>(before) / (1 << 20);
  state.counters["rss_after_big_line_mb"] = static_cast<double>(resident_bytes()) / (1 << 20);
}
BENCHMARK(BM_RunnerOutputVersusBareInserts)->Unit(benchmark::kMillisecond)->Iterations(6);

// The git commands a start of these files and sources runs, spawned bare in the same order, with
// the worktree's addition and removal.
void bare_review_git(const Repo& r, const std::vector<std::string>& files, const fs::path& worktree) {
  const fs::path repo = r.repo->path();
  bare_git(repo, {"rev-parse", "--verify", r.target + "^{commit}"});
  for (const auto& s : r.sources) bare_git(repo, {"rev-parse", "--verify", s + "^{commit}"});
  bare_git(repo, {"rev-parse", "--git-dir"});
  bare_git(repo, {"worktree", "add", "--detach", worktree.string(), r.target});
  std::vector<std::string> bases;
  for (const auto& s : r.sources) {
    std::string base = bare_git(repo, {"merge-base", r.target, s});
    bases.push_back(base.substr(0, base.find('\n')));
  }
  for (const auto& f : files) {
    bare_git(repo, {"show", r.target + ":" + f});
    bare_git(repo, {"diff", "--unified=3", bases[0], r.target, "--", ":(literal)" + f});
    bare_git(repo, {"show", bases[0] + ":" + f});
    for (size_t s = 0; s < r.sources.size(); ++s) {
      bare_git(repo, {"diff", "--unified=3", bases[s], r.sources[s], "--", ":(literal)" + f});
      bare_git(repo, {"show", r.sources[s] + ":" + f});
    }
  }
  bare_git(repo, {"worktree", "remove", "--force", worktree.string()});
}

void BM_StartReviewVersusBareGit(benchmark::State& state) {
  Repo& r = repo_of(1'000);
  OutputWorld world;
  auto reviews = std::make_shared<merge_review::MergeReviewState>();
  world.app.manage(reviews);
  const fs::path runner = test_support::write_script(r.dir / "bin", "runner", "exit 0");
  auto services = std::make_shared<agents::RunServices>();
  services->resolve_adapter = [runner](const app::AppHandle&, std::string_view type) -> Result<agents::AdapterProgram> {
    return agents::AdapterProgram{type == "merge-review-runner" ? runner.string() : "true", {}};
  };
  world.app.manage(services);
  merge_review::StartMergeReviewRequest request;
  request.repo_path = r.repo->path().string();
  request.target_commit = r.target;
  request.source_commits = r.sources;
  request.agent_type = "bash";
  std::vector<std::string> files;
  for (int f = 0; f < 20; ++f) {
    files.push_back(Repo::file(f));
    request.files.push_back({Repo::file(f), "conflicted"});
  }
  double start_ms = 0, bare_ms = 0;
  bool start_first = true;
  for (auto _ : state) {
    alternate(
        start_first,
        [&] {
          auto t0 = Clock::now();
          auto started = merge_review::start_merge_review_blocking(world.app, agents::run_deps_of(world.app), reviews, request);
          if (!started) state.SkipWithError(started.error().c_str());
          reviews->in_flight.wait_idle_for(std::chrono::seconds(60));
          start_ms += millis(Clock::now() - t0);
        },
        [&] {
          auto t0 = Clock::now();
          bare_review_git(r, files, r.dir / "bare-review");
          bare_ms += millis(Clock::now() - t0);
        });
  }
  state.counters["start_ms"] = benchmark::Counter(start_ms, benchmark::Counter::kAvgIterations);
  state.counters["bare_ms"] = benchmark::Counter(bare_ms, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = start_ms / bare_ms;
}
BENCHMARK(BM_StartReviewVersusBareGit)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
