// Back-end line append (lock, size checks, rotation, open, write, close) against a raw
// open/append/close loop on the same file system, with 1 and 8 threads, in the same run.
// Goal: the append reaches at least 0.7 of the raw loop's rate.
//
// Run with --benchmark_format=json (or --benchmark_out=FILE --benchmark_out_format=json) to keep
// figures that a later run can be compared with.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "log/logging.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

const std::string kText = "[AGENT_RUN] event=delta run_id=6f1c2a9e-3b7d-4e55-9a0c-1f2e3d4c5b6a seq=1234 bytes=512";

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

void BM_BackendLineAppend(benchmark::State& state) {
  const fs::path& dir = log_dir();
  if (state.thread_index() == 0) fs::remove(dir / "backend.log");
  for (auto _ : state) {
    auto appended = logging::append_backend_line_without_app(kText);
    if (!appended) state.SkipWithError(appended.error().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BackendLineAppend)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The floor: the same line with its time prefix, appended with one open, write and close.
void BM_RawOpenAppendClose(benchmark::State& state) {
  const fs::path path = log_dir() / "raw.log";
  if (state.thread_index() == 0) fs::remove(path);
  const std::string line = "[1797168752796] " + kText + "\n";
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0 || ::write(fd, line.data(), line.size()) < 0) state.SkipWithError("raw append failed");
    ::close(fd);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawOpenAppendClose)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The raw loop plus the three size queries that every append makes (both siblings, the file):
// the system-call floor of the append, to tell its own overhead from the file system's.
void BM_RawWithSizeQueries(benchmark::State& state) {
  const fs::path path = log_dir() / "raw-sized.log";
  const fs::path first = log_dir() / "raw-sized.log.1", second = log_dir() / "raw-sized.log.2";
  if (state.thread_index() == 0) fs::remove(path);
  const std::string line = "[1797168752796] " + kText + "\n";
  for (auto _ : state) {
    struct stat st;
    benchmark::DoNotOptimize(::stat(first.c_str(), &st));
    benchmark::DoNotOptimize(::stat(second.c_str(), &st));
    benchmark::DoNotOptimize(::stat(path.c_str(), &st));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0 || ::write(fd, line.data(), line.size()) < 0) state.SkipWithError("raw append failed");
    ::close(fd);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawWithSizeQueries)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
