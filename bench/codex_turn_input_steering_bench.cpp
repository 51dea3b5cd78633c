// Two costs of a Codex turn's inputs, each against its floor measured in the same run:
// - embedding a selected 10 MiB image file in the turn/start line (prepare_turn_input, then
//   turn_start_line) against a raw read of the same file plus its base64 encoding (goal: at most
//   1.5x; the file is read a chunk at a time and encoded straight into the line);
// - the steering acknowledgement's latency through the built adapter while the scripted fake
//   app-server streams output deltas without pause, against the same with an idle turn (goal:
//   within 2x; the steering thread never waits on the turn loop). Compare the "median_ms" counters.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "codex_adapter/fake_app_server.h"
#include "codex_adapter/turn_input.h"
#include "codex_adapter/turn_start_line.h"
#include "common/base64.h"
#include "common/file_io.h"
#include "common/json.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

using common::Json;
using Clock = std::chrono::steady_clock;

// 10u << 20 is 10,485,760 bytes. Both image benchmarks use this size, so their times compare
// directly.
constexpr size_t kImageBytes = 10u << 20;

// The fixed seed gives both image benchmarks the same bytes on each run. The content is noise, not
// a decodable PNG, whatever the file's name says.
void write_image(const std::filesystem::path& file) {
  std::string bytes(kImageBytes, '\0');
  std::mt19937 random(1);
  for (auto& b : bytes) b = static_cast<char>(random());
  std::ofstream(file, std::ios::binary) << bytes;
}

void BM_EmbedImage10MiB(benchmark::State& state) {
  test_support::TempDir dir;
  write_image(dir / "shot.png");
  const std::vector<Json> artifacts = {Json{{"mimeType", "image/png"}, {"path", "shot.png"}}};
  for (auto _ : state) {
    // Both steps are timed and start from the path each iteration, so nothing prepared is carried
    // over from one iteration to the next.
    auto prepared = codex_adapter::prepare_turn_input("look", artifacts, dir.path());
    auto built = codex_adapter::turn_start_line("id", Json{{"threadId", "T"}}, prepared);
    benchmark::DoNotOptimize(built);
  }
  // Counts the image's raw bytes, not the longer encoded line, so the rate has the same basis as
  // the raw benchmark's.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImageBytes));
}
BENCHMARK(BM_EmbedImage10MiB)->Unit(benchmark::kMillisecond);

void BM_RawReadAndEncode10MiB(benchmark::State& state) {
  test_support::TempDir dir;
  write_image(dir / "shot.png");
  for (auto _ : state) {
    auto bytes = common::read_file_bytes(dir / "shot.png");
    // Base64 makes 4 characters of every 3 bytes, so the 10,485,760 bytes become about 13.98
    // million characters.
    std::string encoded = common::base64::encode(*bytes);
    benchmark::DoNotOptimize(encoded);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImageBytes));
}
BENCHMARK(BM_RawReadAndEncode10MiB)->Unit(benchmark::kMillisecond);

// A running adapter whose standard output is read on a thread: the time each steer's
// acknowledgement arrived, by idempotency key.
class SteeredAdapter {
 public:
  explicit SteeredAdapter(const Json& script) : session_(script) {
    int in[2], out[2];
    // Close-on-exec keeps the parent's pipe ends out of the adapter. If it inherited in[1],
    // closing stdin_ here would never give it end of file. The dup2 copies made below don't carry
    // the flag, so they survive the exec.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<std::string> args = {QB_APP_PATH, "--quillbay-codex-adapter", "--quillbay-managed-codex-bin", fake_codex::program(), "go"};
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change or go away before the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    // The loop ends when read returns 0, once every write end of the output pipe is closed. That
    // is why the parent must close its own out[1] first; otherwise the destructor's join would
    // hang.
    reader_ = std::thread([this, fd = out[0]] {
      std::string pending;
      char buffer[1 << 16];
      for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
        // Taken before any parsing, so the reader's own work adds nothing to a latency. Lines that
        // arrive in one read share this time.
        const auto now = Clock::now();
        pending.append(buffer, static_cast<size_t>(n));
        size_t start = 0;
        for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
          std::string_view line(pending.data() + start, nl - start);
          if (line.find("first_provider_event") != std::string_view::npos) started_ = true;
          // The substring test spares the streamed lines a JSON parse, which keeps the reader
          // draining quickly.
          if (line.find("provider_steer_ack") != std::string_view::npos) {
            auto event = common::parse_json(line);
            std::lock_guard lock(mutex_);
            if (event) acks_[(*event)["idempotency_key"].get<int>()] = now;
          }
        }
        // Keeps only an unfinished last line: of "A\nB\nC" the first two are handled, start is 4
        // and "C" waits for the next read. The views into pending are no longer used here.
        pending.erase(0, start);
      }
      ::close(fd);
    });
  }
  // The order matters: the adapter's input ends, its exit is awaited while the reader still drains
  // its output (a full pipe could block it), and only then is the thread joined.
  ~SteeredAdapter() {
    ::close(stdin_);
    int status;
    ::waitpid(pid_, &status, 0);
    reader_.join();
  }

  // Steers n times, one every interval, once the turn has started; the latencies in milliseconds.
  std::vector<double> steer(int n, std::chrono::milliseconds interval) {
    while (!started_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<Clock::time_point> sent;
    for (int key = 0; key < n; ++key) {
      const std::string line = common::to_compact(Json{{"content", "more"}, {"control_type", "steer"}, {"idempotency_key", key}}) + "\n";
      // Recorded before the write, so a latency covers the pipe both ways. If the write fails, the
      // entry stays without an acknowledgement and the lookup below skips it.
      sent.push_back(Clock::now());
      if (::write(stdin_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
      std::this_thread::sleep_for(interval);
    }
    // The last steer gets 50 + 200 ms to be acknowledged with the interval used here; later
    // acknowledgements are left out.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::vector<double> latencies;
    // The reader is still running and may be adding to acks_.
    std::lock_guard lock(mutex_);
    for (int key = 0; key < static_cast<int>(sent.size()); ++key)
      if (auto it = acks_.find(key); it != acks_.end())
        latencies.push_back(std::chrono::duration<double, std::milli>(it->second - sent[key]).count());
    return latencies;
  }

 private:
  // Declared first, so it is destroyed last, after the destructor has reaped the adapter.
  fake_codex::Session session_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::thread reader_;
  std::atomic<bool> started_{false};
  std::mutex mutex_;
  std::map<int, Clock::time_point> acks_;
};

Json steering_script(const Json& while_running) {
  Json actions = Json::array({fake_codex::reply({{"turn", {{"id", "U"}}}}),
                              fake_codex::send({{"method", "turn/started"}, {"params", {{"turn", {{"id", "U"}}}}}})});
  actions.push_back(while_running);
  actions.push_back(fake_codex::send({{"method", "turn/completed"}, {"params", {{"turn", {{"status", "completed"}}}}}}));
  return Json{{"account/read", {{fake_codex::reply({{"account", {{"type", "apiKey"}}}})}}},
              {"thread/start", {{fake_codex::reply({{"thread", {{"id", "T"}}}})}}},
              {"turn/start", Json::array({actions})}};
}

void steering_latency(benchmark::State& state, bool streaming) {
  test_support::TempDir dir;
  {
    // The enclosing block closes the file, and so flushes it, before the adapter starts.
    std::ofstream out(dir / "deltas");
    const std::string line = common::to_compact(Json{{"method", "item/commandExecution/outputDelta"},
                                                     {"params", {{"itemId", "c1"}, {"delta", "some output of a busy command\n"}}}});
    for (int i = 0; i < 20'000; ++i) out << line << "\n";
  }
  // Steering takes about 1.3 s once the turn has started (100 ms, 20 steers 50 ms apart, 200 ms),
  // so this action has to keep the turn open at least that long.
  const Json running = streaming ? Json{{"lines_file", (dir / "deltas").string()}, {"repeat", 10}} : Json{{"sleep", 3}};
  std::vector<double> latencies;
  for (auto _ : state) {
    SteeredAdapter adapter(steering_script(running));
    latencies = adapter.steer(20, std::chrono::milliseconds(50));
  }
  if (latencies.empty()) {
    state.SkipWithError("no steer was acknowledged");
    return;
  }
  std::sort(latencies.begin(), latencies.end());
  // With 20 latencies this is index 10, the upper of the two middle values. An "acks" count below
  // 20 shows that some steers went unanswered.
  state.counters["median_ms"] = latencies[latencies.size() / 2];
  state.counters["acks"] = static_cast<double>(latencies.size());
}

void BM_SteerAckWhileStreaming(benchmark::State& state) { steering_latency(state, true); }
void BM_SteerAckIdleTurn(benchmark::State& state) { steering_latency(state, false); }
// The reported time also covers the adapter's start, the sleeps and its exit, so only the counters
// speak of latency.
BENCHMARK(BM_SteerAckWhileStreaming)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SteerAckIdleTurn)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
