// Back-end line append (time stamp, lock, open, size checks, write, close) against the same system
// calls made by hand for the same stamped line, from 1 and 8 threads of one process: each floor
// line opens its file (O_APPEND, O_NONBLOCK), checks it is a regular file, takes flock on it, reads
// the sizes of the file and its two siblings, writes and closes. The two sides run in alternating
// phases of one benchmark: every thread appends a block of lines through the logger, all meet,
// every thread writes a block by hand, all meet; which side goes first swaps every round. "ratio"
// is the floor's time over the logger's (the logger's share of the floor's rate). Goal: at least
// 0.7 at 1 thread and 0.6 at 8 threads ("goal_met").
//
// Run with --benchmark_format=json (or --benchmark_out=FILE --benchmark_out_format=json) to keep
// figures that a later run can be compared with.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <barrier>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "log/logging.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kText = "[AGENT_RUN] event=delta run_id=6f1c2a9e-3b7d-4e55-9a0c-1f2e3d4c5b6a seq=1234 bytes=512";
constexpr int kBlock = 2048;

// One log directory for the process, resolved the way the application resolves it.
const fs::path& log_dir() {
  static test_support::TempDir root;
  static const fs::path dir = [] {
    setenv("QUILLBAY_LOG_DIR", (root / "logs").c_str(), 1);
    auto resolved = logging::log_dir(logging::LogContext{root / "data", nullptr});
    if (!resolved) std::abort();
    return *resolved;
  }();
  return dir;
}

// Shared by the threads of one benchmark run; set up by thread 0 before the loop starts (the
// loop's start waits for every thread).
struct Phases {
  std::barrier<> meet;
  fs::path raw_path, raw_first, raw_second;
  Clock::duration logger{}, raw{};
  bool failed = false;
  Phases(int threads, const fs::path& path)
      : meet(threads), raw_path(path), raw_first(logging::sibling_path(path, 1)),
        raw_second(logging::sibling_path(path, 2)) {}
};

// One line appended by hand with the system calls a log append makes.
bool raw_append(const Phases& p, const std::string& line) {
  int fd = ::open(p.raw_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return false;
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX) == 0;
  struct stat sizes;
  ::stat(p.raw_first.c_str(), &sizes);
  ::stat(p.raw_second.c_str(), &sizes);
  ok = ok && ::stat(p.raw_path.c_str(), &sizes) == 0 && sizes.st_ino == st.st_ino;
  ok = ok && ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  return ok;
}
std::unique_ptr<Phases> phases;

void BM_BackendLineAppendVsHandMadeAppend(benchmark::State& state) {
  const fs::path& dir = log_dir();
  if (state.thread_index() == 0) {
    fs::remove(dir / "backend.log");
    const fs::path raw_path = dir / "raw.log";
    fs::remove(raw_path);
    phases = std::make_unique<Phases>(state.threads(), raw_path);
  }
  const std::string stamped = "[1797168752796] " + kText + "\n";
  int64_t round = 0;
  for (auto _ : state) {
    Phases& p = *phases;
    auto logger_block = [&] {
      for (int i = 0; i < kBlock; ++i)
        if (!logging::append_backend_line_without_app(kText)) p.failed = true;
    };
    auto raw_block = [&] {
      for (int i = 0; i < kBlock; ++i)
        if (!raw_append(p, stamped)) p.failed = true;
    };
    const bool logger_first = round++ % 2 == 0;
    p.meet.arrive_and_wait();
    const auto t0 = Clock::now();
    logger_first ? logger_block() : raw_block();
    p.meet.arrive_and_wait();
    const auto t1 = Clock::now();
    logger_first ? raw_block() : logger_block();
    p.meet.arrive_and_wait();
    const auto t2 = Clock::now();
    if (state.thread_index() == 0) {
      (logger_first ? p.logger : p.raw) += t1 - t0;
      (logger_first ? p.raw : p.logger) += t2 - t1;
      // The floor's file stays as small as the logger's, which rotates at its cap.
      struct stat st;
      if (::stat(p.raw_path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) > logging::kFileCap)
        (void)::truncate(p.raw_path.c_str(), 0);
    }
  }
  if (state.thread_index() == 0) {
    Phases& p = *phases;
    if (p.failed) state.SkipWithError("an append failed");
    const double lines = static_cast<double>(round) * kBlock * state.threads();
    const double logger_us = std::chrono::duration<double, std::micro>(p.logger).count();
    const double raw_us = std::chrono::duration<double, std::micro>(p.raw).count();
    const double ratio = raw_us / logger_us;
    state.counters["logger_ns_per_line"] = logger_us * 1000 / lines;
    state.counters["raw_ns_per_line"] = raw_us * 1000 / lines;
    state.counters["ratio"] = ratio;
    state.counters["goal_met"] = ratio >= (state.threads() == 1 ? 0.7 : 0.6);
  }
}
BENCHMARK(BM_BackendLineAppendVsHandMadeAppend)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
