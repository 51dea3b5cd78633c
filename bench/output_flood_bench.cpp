// Memory of agent runs whose adapters flood their standard output.
//
// One flood: one run's child writes 1 GiB of plain text lines (1,000 bytes each) as fast as it can;
// eight floods: eight runs at once, 100 MiB each. Every line goes the whole way a run's output goes:
// read, split, handed to the run's handlers, folded, journalled with its raw line, emitted. The
// process's peak resident memory during the floods, above what it held idle before them
// ("peak_above_idle_mib", goal: under 64), and what it still holds once the runs have ended
// ("after_above_idle_mib"), against the same floods read by a bare loop that discards them
// ("floor_peak_above_idle_mib"), measured in the same function right before.
//
// The peak is the kernel's high-water mark of resident memory (VmHWM), reset before each flood
// through /proc/self/clear_refs. --flood_mib=N scales both floods (default 1024; eight floods of N/10
// MiB each).
//
// The bench program is also its own fixture child: "<bench> --flood BYTES" writes the lines.
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "run_world.h"
#include "process/child_process.h"

namespace {

int64_t g_flood_mib = 1024;

// Writes bytes of 1,000-byte text lines to standard output.
int write_flood(int64_t bytes) {
  std::string line(999, 'x');
  line.push_back('\n');
  std::string block;
  for (int i = 0; i < 64; ++i) block += line;
  for (int64_t written = 0; written < bytes;) {
    const ssize_t n = ::write(STDOUT_FILENO, block.data(), block.size());
    if (n <= 0) return 1;
    written += n;
  }
  return 0;
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
int64_t status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field + ":")) return std::strtoll(line.c_str() + field.size() + 1, nullptr, 10);
  throw std::runtime_error("no " + field + " in /proc/self/status");
}

// Resets the high-water mark to the current resident size; answers that size in MiB.
double reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return double(status_kib("VmRSS")) / 1024;
}
double peak_mib() { return double(status_kib("VmHWM")) / 1024; }
double resident_mib() { return double(status_kib("VmRSS")) / 1024; }

// The floor: each child's standard output read by a plain loop into one buffer, all children at
// once, the data discarded.
void bare_read(int children, int64_t bytes) {
  std::vector<child_process::Child> started;
  for (int i = 0; i < children; ++i) {
    child_process::Command command(bench_runs::this_program());
    command.args({"--flood", std::to_string(bytes)}).stdout_mode(child_process::Stdio::piped);
    started.push_back(child_process::spawn(command).value());
  }
  std::vector<std::thread> readers;
  for (auto& child : started)
    readers.emplace_back([&child] {
      char buffer[65536];
      while (::read(child.stdout_pipe.get(), buffer, sizeof buffer) > 0) {
      }
      (void)child.wait();
    });
  for (auto& reader : readers) reader.join();
}

void flood(benchmark::State& state, int runs, int64_t bytes_each) {
  for (auto _ : state) {
    bench_runs::RunWorld world;
    world.adapter({"--flood", std::to_string(bytes_each)});

    const double floor_idle = reset_peak();
    bare_read(runs, bytes_each);
    const double floor_peak = peak_mib() - floor_idle;

    const double idle = reset_peak();
    for (int i = 0; i < runs; ++i) world.start("flood" + std::to_string(i));
    world.wait_idle();
    const double peak = peak_mib() - idle;
    const double after = resident_mib() - idle;

    state.counters["peak_above_idle_mib"] = peak;
    state.counters["after_above_idle_mib"] = after;
    state.counters["floor_peak_above_idle_mib"] = floor_peak;
    state.counters["idle_mib"] = idle;
  }
}

void BM_OneFlood(benchmark::State& state) { flood(state, 1, g_flood_mib << 20); }
BENCHMARK(BM_OneFlood)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_EightFloods(benchmark::State& state) { flood(state, 8, (g_flood_mib << 20) / 10); }
BENCHMARK(BM_EightFloods)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--flood") == 0) return write_flood(std::atoll(argv[2]));
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--flood_mib=", 12) == 0) g_flood_mib = std::max<int64_t>(1, std::atoll(argv[i] + 12));
    else rest.push_back(argv[i]);
  }
  int rest_count = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_count, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
