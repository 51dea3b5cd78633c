// Terminal sessions, each side measured in alternation within the same run:
//   - output: a shell printing `head -c N /dev/zero` through the session's reader, base64 and a
//     channel that acknowledges every message at once, against the same program on a terminal whose
//     controlling side is read raw into a buffer; each side timed from its first output to its end
//     (the exit message, end of file), so the session's creation is not counted. Goal: at least 0.5
//     of the raw rate, and the process's peak memory during the session runs flat from 5 MB to
//     50 MB of output.
//   - input: a small write as the page's command makes it (decode, session lookup, lock, write)
//     against a raw write of the same bytes to the same terminal. Goal: within 3 times.
//   terminal_sessions_bench --benchmark_format=json
#include <benchmark/benchmark.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "common/base64.h"
#include "process/pty_child.h"
#include "support/fake_programs.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"
#include "terminal/session_spawn.h"
#include "terminal/session_threads.h"
#include "terminal/terminal_state.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A repository at one commit, a managed worktree base, and a shell kept open there so that every
// measured session joins the prepared worktree instead of preparing it.
struct Bed {
  test_support::TempDir dir;
  std::unique_ptr<test_support::GitRepo> repo;
  std::string head;
  terminal::TerminalState state;
  Bed() {
    test_support::use_hermetic_git_env();
    ::setenv("QUILLBAY_WORKTREE_ROOT", (dir / "worktrees").c_str(), 1);
    repo = std::make_unique<test_support::GitRepo>(dir / "repo");
    repo->write("a.txt", "a\n");
    head = repo->commit_all("one");
    ::setenv("SHELL", "/bin/sh", 1);
    auto keeper = open([](std::string_view) { return true; });
    if (!keeper) std::abort();
  }
  Result<terminal::TerminalSessionInfo> open(terminal::TerminalChannel channel) {
    return terminal::spawn_terminal_session(state.manager(), {repo->path().string(), head, 80, 24, std::move(channel)});
  }
};

Bed& bed() {
  static Bed* b = new Bed();  // lives to the end: its shells end with the process
  return *b;
}

// A channel that acknowledges each output message as it arrives and reports the exit.
struct AcknowledgingChannel : std::enable_shared_from_this<AcknowledgingChannel> {
  std::mutex mutex;
  std::condition_variable exited_cv;
  std::weak_ptr<terminal::TerminalManagerInner> manager;
  std::string session_id;
  uint64_t sequence = 0;
  bool exited = false;
  Clock::time_point first_output, exit_at;

  terminal::TerminalChannel channel() {
    return [self = shared_from_this()](std::string_view text) {
      std::shared_ptr<terminal::TerminalManagerInner> m;
      uint64_t acknowledge = 0;
      {
        std::lock_guard lock(self->mutex);
        if (text.starts_with(R"({"type":"exit")")) {
          self->exit_at = Clock::now();
          self->exited = true;
          self->exited_cv.notify_all();
          return true;
        }
        if (self->sequence == 0) self->first_output = Clock::now();
        acknowledge = ++self->sequence;  // sequences run 1, 2, 3...
        if (!self->session_id.empty()) m = self->manager.lock();
      }
      if (m) (void)m->acknowledge(self->session_id, acknowledge);
      return true;
    };
  }
  void attach(const std::shared_ptr<terminal::TerminalManagerInner>& m, const std::string& id) {
    uint64_t acknowledge;
    {
      std::lock_guard lock(mutex);
      manager = m;
      session_id = id;
      acknowledge = sequence;
    }
    (void)m->acknowledge(id, acknowledge);
  }
  void wait_for_exit() {
    std::unique_lock lock(mutex);
    exited_cv.wait(lock, [&] { return exited; });
  }
};

// The floor: the same program on a terminal of the same size, read raw until its end. Answers the
// bytes read and the time from the first read to the end.
Result<std::pair<uint64_t, Clock::duration>> run_raw(const std::string& program) {
  auto pair = TRY(process_pty::open_pty({24, 80}));
  child_process::Command command(program);
  auto child = TRY(process_pty::spawn_on_pty(command, std::move(pair.slave)));
  std::string buffer(terminal::kOutputChunkBytes, '\0');
  uint64_t total = 0;
  Clock::time_point first;
  while (true) {
    ssize_t n = ::read(pair.master.get(), buffer.data(), buffer.size());
    if (n <= 0) break;
    if (total == 0) first = Clock::now();
    total += static_cast<uint64_t>(n);
  }
  const auto took = Clock::now() - first;
  (void)child->wait();
  return std::make_pair(total, took);
}

// This process's resident memory now ("VmRSS") or at its high-water mark ("VmHWM", reset with
// clear_refs), in megabytes.
void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }
double memory_mb(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::stod(line.substr(field.size() + 1)) / 1024.0;
  return 0;
}

void BM_OutputThroughputAgainstRawRead(benchmark::State& state) {
  Bed& b = bed();
  const int64_t bytes = state.range(0);
  const auto script = test_support::write_script(b.dir / "bin", "flood" + std::to_string(bytes),
                                                 "exec head -c " + std::to_string(bytes) + " /dev/zero\n");
  double raw_s = 0, session_s = 0, peak_growth_mb = 0;
  for (auto _ : state) {
    auto raw = run_raw(script.string());
    if (!raw || raw->first != static_cast<uint64_t>(bytes)) {
      state.SkipWithError("raw read fell short");
      break;
    }
    raw_s += seconds(raw->second);

    ::setenv("SHELL", script.c_str(), 1);
    auto channel = std::make_shared<AcknowledgingChannel>();
    const double before_mb = memory_mb("VmRSS");
    reset_peak_memory();
    auto info = b.open(channel->channel());
    if (!info) {
      state.SkipWithError(info.error().c_str());
      break;
    }
    channel->attach(b.state.manager(), info->session_id);
    channel->wait_for_exit();
    session_s += seconds(channel->exit_at - channel->first_output);
    peak_growth_mb = std::max(peak_growth_mb, memory_mb("VmHWM") - before_mb);
    ::setenv("SHELL", "/bin/sh", 1);
  }
  const double total_mb = static_cast<double>(bytes) * static_cast<double>(state.iterations()) / 1e6;
  state.counters["raw_MBps"] = raw_s > 0 ? total_mb / raw_s : 0;
  state.counters["session_MBps"] = session_s > 0 ? total_mb / session_s : 0;
  state.counters["session_to_raw"] = session_s > 0 ? raw_s / session_s : 0;
  state.counters["peak_growth_MB"] = peak_growth_mb;
}
BENCHMARK(BM_OutputThroughputAgainstRawRead)
    ->Arg(5'000'000)
    ->Arg(50'000'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

void BM_SmallWriteAgainstRawWrite(benchmark::State& state) {
  Bed& b = bed();
  const auto sink = test_support::write_script(b.dir / "bin", "sink", "stty raw -echo\necho ready\nexec cat > /dev/null\n");
  ::setenv("SHELL", sink.c_str(), 1);
  auto channel = std::make_shared<AcknowledgingChannel>();
  auto info = b.open(channel->channel());
  ::setenv("SHELL", "/bin/sh", 1);
  if (!info) {
    state.SkipWithError(info.error().c_str());
    return;
  }
  channel->attach(b.state.manager(), info->session_id);
  auto session = b.state.manager()->session(info->session_id).value();
  const int master = session->terminal.get();
  const std::string typed = "ls -la\n";
  const std::string encoded = common::base64::encode(typed);
  constexpr int kBlock = 1000;
  double command_s = 0, raw_s = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kBlock; ++i) {
      auto input = terminal::decode_terminal_input(encoded);
      if (!input || !terminal::write_terminal_session(b.state.manager(), info->session_id, *input)) {
        state.SkipWithError("write failed");
        return;
      }
    }
    auto t1 = Clock::now();
    for (int i = 0; i < kBlock; ++i)
      if (::write(master, typed.data(), typed.size()) != static_cast<ssize_t>(typed.size())) {
        state.SkipWithError("raw write failed");
        return;
      }
    auto t2 = Clock::now();
    command_s += seconds(t1 - t0);
    raw_s += seconds(t2 - t1);
  }
  const double writes = static_cast<double>(state.iterations()) * kBlock;
  state.counters["command_us"] = command_s / writes * 1e6;
  state.counters["raw_us"] = raw_s / writes * 1e6;
  state.counters["command_to_raw"] = raw_s > 0 ? command_s / raw_s : 0;
  (void)b.state.manager()->request_close(info->session_id);
  channel->wait_for_exit();
}
BENCHMARK(BM_SmallWriteAgainstRawWrite)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
