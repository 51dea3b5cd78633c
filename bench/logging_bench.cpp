// Back-end line append (time stamp, lock, rotation check, write) against write() of the same
// stamped line on a file descriptor kept open with O_APPEND, from 1 and 8 threads. The two sides
// run in alternating phases of one benchmark: every thread appends a block of lines through the
// logger, all meet, every thread writes a block on the open descriptor, all meet; which side goes
// first swaps every round. "ratio" is the floor's time over the logger's (the logger's share of
// the floor's rate). Goal: at least 0.7 at 1 thread and 0.6 at 8 threads ("goal_met").
//
// Run with --benchmark_format=json (or --benchmark_out=FILE --benchmark_out_format=json) to keep
// figures that a later run can be compared with.
#include <benchmark/benchmark.h>
#include <fcntl.h>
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
  int raw_fd;
  Clock::duration logger{}, raw{};
  bool failed = false;
  Phases(int threads, int fd) : meet(threads), raw_fd(fd) {}
};
std::unique_ptr<Phases> phases;

void BM_BackendLineAppendVsOpenFdWrite(benchmark::State& state) {
  const fs::path& dir = log_dir();
  if (state.thread_index() == 0) {
    fs::remove(dir / "backend.log");
    const fs::path raw_path = dir / "raw.log";
    fs::remove(raw_path);
    int fd = ::open(raw_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    phases = std::make_unique<Phases>(state.threads(), fd);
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
        if (::write(p.raw_fd, stamped.data(), stamped.size()) < 0) p.failed = true;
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
      if (::fstat(p.raw_fd, &st) == 0 && static_cast<uint64_t>(st.st_size) > logging::kFileCap)
        (void)::ftruncate(p.raw_fd, 0);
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
    ::close(p.raw_fd);
  }
}
BENCHMARK(BM_BackendLineAppendVsOpenFdWrite)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
