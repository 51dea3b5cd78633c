// The fuzz driver linked into every target (in place of libFuzzer, which cannot build this tree
// with the compilers at hand). It replays the corpus, then runs deterministic mutations of it:
//
//   <target> [options] [corpus directory ...] [input file ...]
//     --runs=N          mutated inputs after the corpus (default 20000; 1000000 with --long)
//     --max-seconds=S   stop the mutation phase after S seconds (default: no limit)
//     --long            the long run: the target's slower checks too, and the cost figures
//     --seed=N          the mutation seed (default 1), printed at the start
//     --timeout-ms=N    one input using more CPU time is a failure (default 1000)
//     --rss-mb=N        resident memory beyond this is a failure (default 2048)
//     --max-len=N       longest mutated input (default 8192)
//     --artifacts=DIR   where a failing input is written (default: the working directory)
//
// Input files given by name are run once each and nothing else happens (replaying a failure).
// A failing input (sanitizer report, abort, failed property, time-out, memory cap) is written to
// "<kind>-<hash>" in the artifacts directory, the hash being the input's FNV-1a 64 in hex, and the
// program exits non-zero.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fuzz_check.h"
#include "driver/mutator.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Options {
  std::vector<fs::path> corpus_dirs;
  std::vector<fs::path> replay_files;
  uint64_t runs = 20000;
  bool runs_given = false;
  double max_seconds = 0;
  bool long_mode = false;
  uint64_t seed = 1;
  int64_t timeout_ms = 1000;
  uint64_t rss_mb = 2048;
  size_t max_len = 8192;
  fs::path artifacts = ".";
};

// The input being run, for the failure handlers (which may run in a signal handler or on the
// watchdog thread while the main thread is stuck inside the target).
const uint8_t* g_input = nullptr;
size_t g_input_size = 0;
std::atomic<int64_t> g_started_ns{0};      // 0: no input running
std::atomic<int64_t> g_started_cpu_ns{0};  // the running thread's CPU time when the input began
clockid_t g_main_cpu_clock = CLOCK_THREAD_CPUTIME_ID;
char g_artifacts[4096] = ".";
std::atomic<bool> g_failure_written{false};

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The CPU time the thread that runs the inputs has used.
int64_t main_cpu_ns() {
  timespec ts{};
  ::clock_gettime(g_main_cpu_clock, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Writes the current input to "<kind>-<fnv64 hex>"; async-signal-safe (no allocation).
void write_failing_input(const char* kind) {
  if (g_failure_written.exchange(true) || !g_input) return;
  uint64_t hash = 1469598103934665603ull;
  for (size_t i = 0; i < g_input_size; ++i) hash = (hash ^ g_input[i]) * 1099511628211ull;
  char path[4200];
  size_t n = 0;
  auto put = [&](const char* s) {
    while (*s && n + 1 < sizeof path) path[n++] = *s++;
  };
  put(g_artifacts);
  put("/");
  put(kind);
  put("-");
  for (int shift = 60; shift >= 0; shift -= 4) path[n++] = "0123456789abcdef"[(hash >> shift) & 0xF];
  path[n] = '\0';
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    size_t done = 0;
    while (done < g_input_size) {
      ssize_t w = ::write(fd, g_input + done, g_input_size - done);
      if (w <= 0) break;
      done += static_cast<size_t>(w);
    }
    ::close(fd);
  }
  static const char kPrefix[] = "fuzz: failing input written to ";
  (void)!::write(2, kPrefix, sizeof kPrefix - 1);
  (void)!::write(2, path, n);
  (void)!::write(2, "\n", 1);
}

void on_fatal_signal(int sig) {
  write_failing_input("crash");
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void install_failure_handlers() {
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_set_death_callback([] { write_failing_input("crash"); });
#else
  // Without the sanitizer's own handlers, a fault signal is caught here.
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) ::signal(sig, on_fatal_signal);
#endif
  ::signal(SIGABRT, on_fatal_signal);  // failed properties, std::terminate
}

uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Turns a hang into a failure and caps memory: checks the running input every 50 ms. The limit is
// on the CPU time the input has used, so a loaded machine (which delays a run without making it
// work more) does not turn a slow schedule into a finding; an input that waits instead of working
// fails once ten times the limit has passed on the clock.
class Watchdog {
 public:
  Watchdog(int64_t timeout_ms, uint64_t rss_mb)
      : timeout_ns_(timeout_ms * 1'000'000), rss_cap_(rss_mb << 20), thread_([this] { watch(); }) {}
  ~Watchdog() {
    stop_ = true;
    thread_.join();
  }

 private:
  void watch() {
    while (!stop_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const int64_t started = g_started_ns.load(), started_cpu = g_started_cpu_ns.load();
      if (started != 0 && (main_cpu_ns() - started_cpu > timeout_ns_ || now_ns() - started > 10 * timeout_ns_)) {
        std::fprintf(stderr, "fuzz: one input used more than %lld ms of CPU time (or ten times that on the clock)\n",
                     static_cast<long long>(timeout_ns_ / 1'000'000));
        write_failing_input("timeout");
        std::_Exit(70);
      }
      if (uint64_t rss = resident_bytes(); rss > rss_cap_) {
        std::fprintf(stderr, "fuzz: resident memory %llu MiB is over the cap of %llu MiB\n",
                     static_cast<unsigned long long>(rss >> 20), static_cast<unsigned long long>(rss_cap_ >> 20));
        write_failing_input("oom");
        std::_Exit(71);
      }
    }
  }

  int64_t timeout_ns_;
  uint64_t rss_cap_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The outcomes of the input being run, and the distinct outcomes of the whole run.
std::vector<std::string> g_outcomes_now;
constexpr size_t kMaxDistinctOutcomes = 10000;

void collect_outcome(std::string_view shaped) { g_outcomes_now.emplace_back(shaped); }

struct Tally {
  std::map<std::string, uint64_t> counts;
  uint64_t beyond_cap = 0;
  // Counts this input's outcomes; true when one of them was never seen before.
  bool add(std::vector<std::string>& outcomes) {
    bool fresh = false;
    for (auto& o : outcomes) {
      auto it = counts.find(o);
      if (it != counts.end()) {
        ++it->second;
      } else if (counts.size() < kMaxDistinctOutcomes) {
        counts.emplace(std::move(o), 1);
        fresh = true;
      } else {
        ++beyond_cap;
      }
    }
    outcomes.clear();
    return fresh;
  }
};

// Runs one input from a buffer of exactly its size (an overread of one byte is then reported).
int64_t run_one(const std::string& input) {
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[input.size()]);
  std::memcpy(buffer.get(), input.data(), input.size());
  g_input = buffer.get();
  g_input_size = input.size();
  g_started_cpu_ns = main_cpu_ns();
  const int64_t start = now_ns();
  g_started_ns = start;
  LLVMFuzzerTestOneInput(buffer.get(), input.size());
  const int64_t end = now_ns();
  g_started_ns = 0;
  g_input = nullptr;
  return end - start;
}

// The raw cost the run is measured against: the same input copied into a fresh buffer.
int64_t copy_only(const std::string& input) {
  const int64_t start = now_ns();
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[input.size()]);
  std::memcpy(buffer.get(), input.data(), input.size());
  asm volatile("" : : "r"(buffer.get()) : "memory");
  return now_ns() - start;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool parse_options(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&](std::string_view flag) -> const char* {
      return a.starts_with(flag) && a.size() > flag.size() && a[flag.size()] == '=' ? argv[i] + flag.size() + 1 : nullptr;
    };
    if (a == "--long") {
      o.long_mode = true;
    } else if (auto v = value("--runs")) {
      o.runs = std::strtoull(v, nullptr, 10);
      o.runs_given = true;
    } else if (auto v = value("--max-seconds")) {
      o.max_seconds = std::strtod(v, nullptr);
    } else if (auto v = value("--seed")) {
      o.seed = std::strtoull(v, nullptr, 10);
    } else if (auto v = value("--timeout-ms")) {
      o.timeout_ms = std::strtoll(v, nullptr, 10);
    } else if (auto v = value("--rss-mb")) {
      o.rss_mb = std::strtoull(v, nullptr, 10);
    } else if (auto v = value("--max-len")) {
      o.max_len = std::strtoull(v, nullptr, 10);
    } else if (auto v = value("--artifacts")) {
      o.artifacts = v;
    } else if (a.starts_with("-")) {
      std::fprintf(stderr, "fuzz: unknown option %s\n", argv[i]);
      return false;
    } else if (fs::is_directory(a)) {
      o.corpus_dirs.emplace_back(a);
    } else if (fs::is_regular_file(a)) {
      o.replay_files.emplace_back(a);
    } else {
      std::fprintf(stderr, "fuzz: no such corpus directory or input file: %s\n", argv[i]);
      return false;
    }
  }
  if (o.long_mode && !o.runs_given) o.runs = 1'000'000;
  return true;
}

double per_second(uint64_t count, int64_t ns) { return ns > 0 ? count * 1e9 / static_cast<double>(ns) : 0; }

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse_options(argc, argv, options)) return 2;
  std::snprintf(g_artifacts, sizeof g_artifacts, "%s", options.artifacts.c_str());
  install_failure_handlers();
  ::pthread_getcpuclockid(::pthread_self(), &g_main_cpu_clock);
  fuzz::set_outcome_sink(collect_outcome);
  fuzz::set_long_mode(options.long_mode);
  const std::string name = fs::path(argv[0]).filename().string();
  Watchdog watchdog(options.timeout_ms, options.rss_mb);
  Tally tally;

  if (!options.replay_files.empty()) {
    for (const auto& file : options.replay_files) {
      run_one(read_file(file));
      tally.add(g_outcomes_now);
      std::printf("fuzz %s: %s ran\n", name.c_str(), file.c_str());
    }
    return 0;
  }

  // The corpus, replayed in name order, is also the first pool of inputs to mutate.
  std::vector<std::string> pool;
  for (const auto& dir : options.corpus_dirs) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dir))
      if (entry.is_regular_file()) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    for (const auto& file : files) pool.push_back(read_file(file));
  }
  const size_t corpus_size = pool.size();
  for (const std::string& input : pool) {
    run_one(input);
    tally.add(g_outcomes_now);
  }
  if (pool.empty()) pool.emplace_back();

  std::printf("fuzz %s: seed %llu, %zu corpus inputs replayed, %llu mutated runs%s\n", name.c_str(),
              static_cast<unsigned long long>(options.seed), corpus_size, static_cast<unsigned long long>(options.runs),
              options.long_mode ? " (long run)" : "");
  std::fflush(stdout);

  fuzz::Mutator mutator(options.seed, options.max_len);
  constexpr size_t kMaxPool = 4096;
  // Each run's cost and size, kept in memory reserved up front, so the first and the last tenth of
  // the runs can be compared (a cost that grows along the run is a leak or a growing structure).
  std::vector<uint32_t> run_ns, run_bytes;
  run_ns.reserve(options.runs);
  run_bytes.reserve(options.runs);
  int64_t exec_ns = 0, copy_ns = 0;
  uint64_t done = 0;
  const auto phase_start = Clock::now();
  for (; done < options.runs; ++done) {
    if (options.max_seconds > 0 && (done & 255) == 0 &&
        std::chrono::duration<double>(Clock::now() - phase_start).count() > options.max_seconds)
      break;
    std::string input = mutator.mutate(pool[mutator.below(pool.size())], pool);
    copy_ns += copy_only(input);
    const int64_t ns = run_one(input);
    exec_ns += ns;
    run_ns.push_back(static_cast<uint32_t>(std::min<int64_t>(ns, UINT32_MAX)));
    run_bytes.push_back(static_cast<uint32_t>(input.size()));
    if (tally.add(g_outcomes_now)) {
      if (pool.size() < kMaxPool) pool.push_back(std::move(input));
      else pool[corpus_size + mutator.below(kMaxPool - corpus_size)] = std::move(input);
    }
  }

  std::printf("fuzz %s: %llu runs, no failure; %.0f exec/s (copy only: %.0f/s), %zu distinct outcomes%s\n", name.c_str(),
              static_cast<unsigned long long>(done), per_second(done, exec_ns), per_second(done, copy_ns),
              tally.counts.size(), tally.beyond_cap ? " (cap reached)" : "");
  if (const size_t tenth = done / 10; tenth > 0) {
    auto mean = [&](const std::vector<uint32_t>& v, size_t from) {
      double sum = 0;
      for (size_t i = from; i < from + tenth; ++i) sum += v[i];
      return sum / static_cast<double>(tenth);
    };
    std::printf("fuzz %s: first 10%%: %.0f ns/exec (%.0f bytes/input), last 10%%: %.0f ns/exec (%.0f bytes/input)\n",
                name.c_str(), mean(run_ns, 0), mean(run_bytes, 0), mean(run_ns, done - tenth), mean(run_bytes, done - tenth));
  }
  std::vector<std::pair<uint64_t, std::string>> top;
  for (const auto& [outcome, count] : tally.counts) top.emplace_back(count, outcome);
  std::sort(top.rbegin(), top.rend());
  for (size_t i = 0; i < top.size() && i < (options.long_mode ? 12u : 6u); ++i)
    std::printf("  %10llu  %s\n", static_cast<unsigned long long>(top[i].first), top[i].second.c_str());
  return 0;
}
