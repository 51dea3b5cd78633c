// The Codex adapter's peak memory over one turn whose selected images are embedded in turn/start:
// the built adapter (a real child) against a stand-in app-server (image_turn_app_server.py beside
// this file) that reads the turn/start line without holding it and keeps the turn open until the
// adapter's peak (VmHWM) has been read. Each case runs three times; the counters give the line's
// size, the goal (at most 1.5 times the line plus 64 MiB), the peak's min/median/max, the images
// attached and the machine's load (1-minute average) before and after the runs.
// BM_GrowingImagesTurnAdapterPeak adds images that are 1 byte long when the adapter checks them
// and grow (the stand-in lengthens them after answering thread/start) before it reads them: the
// goal holds whatever the files do between the check and the read.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/json.h"
#include "machine_load.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

using bench_machine::load_average;
using common::Json;
namespace fs = std::filesystem;

constexpr double kMiB = 1024.0 * 1024.0;

std::string stand_in() { return std::string(QB_SOURCE_DIR) + "/bench/image_turn_app_server.py"; }

// A file of pseudo-random bytes, written a chunk at a time.
void write_image(const fs::path& file, size_t bytes) {
  std::ofstream out(file, std::ios::binary);
  std::mt19937_64 random(bytes);
  std::vector<uint64_t> chunk(1 << 17);
  for (size_t left = bytes; left > 0;) {
    for (auto& word : chunk) word = random();
    const size_t n = std::min(left, chunk.size() * sizeof(uint64_t));
    out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
}

// VmHWM of a process, in bytes; none when it cannot be read.
std::optional<double> peak_resident(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) * 1024.0;
  return std::nullopt;
}

struct TurnPeak {
  double peak = 0;     // bytes
  double message = 0;  // the turn/start line's bytes
  int attached = -1;   // the images the adapter attached
};

// The files the stand-in lengthens after answering thread/start, and to what length.
struct Growth {
  std::vector<fs::path> files;
  size_t bytes = 0;
};

// The number of images attached, from the adapter's "turn_input_prepared" trace line among lines.
std::optional<int> attached_images(std::string_view lines) {
  for (size_t start = 0, end; (end = lines.find('\n', start)) != std::string_view::npos; start = end + 1) {
    const std::string_view line = lines.substr(start, end - start);
    if (line.find("turn_input_prepared") == std::string_view::npos) continue;
    auto parsed = common::parse_json(line);
    if (parsed && parsed->contains("details")) return (*parsed)["details"].value("image_input_count", -1);
  }
  return std::nullopt;
}

// One turn of the built adapter with these artifacts; none when the turn did not go as planned.
std::optional<TurnPeak> run_turn(const fs::path& dir, const Json& artifacts, int run, const Growth& growth = {}) {
  const fs::path release = dir / ("release-" + std::to_string(run));
  const fs::path report = dir / ("report-" + std::to_string(run));
  std::vector<std::string> env_text = {"CODEX_HOME=" + (dir / "home").string(), "IMAGE_BENCH_RELEASE=" + release.string(),
                                       "IMAGE_BENCH_REPORT=" + report.string()};
  if (!growth.files.empty()) {
    std::string files;
    for (const fs::path& file : growth.files) files += (files.empty() ? "" : ":") + file.string();
    env_text.push_back("IMAGE_BENCH_GROW=" + files);
    env_text.push_back("IMAGE_BENCH_GROW_BYTES=" + std::to_string(growth.bytes));
  }
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    if (!entry.starts_with("CODEX_HOME=") && !entry.starts_with("IMAGE_BENCH_")) env_text.emplace_back(entry);
  }
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {QB_APP_PATH, "--quillbay-codex-adapter", "--quillbay-managed-codex-bin", stand_in(),
                                   "--cwd", dir.string(), "--input-artifacts-json", common::to_compact(artifacts), "look"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return std::nullopt;
  }

  // The turn has started once the adapter reports its first provider event: turn/start is written
  // whole by then, and the stand-in holds the turn open until released.
  std::optional<double> peak;
  std::optional<int> attached;
  std::string pending;
  char buffer[1 << 16];
  for (ssize_t n; !peak && (n = ::read(out[0], buffer, sizeof buffer)) > 0;) {
    pending.append(buffer, static_cast<size_t>(n));
    if (!attached) attached = attached_images(pending);
    if (pending.find("first_provider_event") != std::string::npos) peak = peak_resident(pid);
    if (size_t nl = pending.rfind('\n'); nl != std::string::npos) pending.erase(0, nl + 1);
  }
  std::ofstream(release).close();
  while (::read(out[0], buffer, sizeof buffer) > 0) {
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  double message = 0;
  std::ifstream(report) >> message;
  if (!peak || !attached || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || message <= 0) return std::nullopt;
  return TurnPeak{*peak, message, *attached};
}

// Three turns with these artifacts, each begun with the growing files 1 byte long, and their
// figures as the case's counters.
void measure_turns(benchmark::State& state, const fs::path& dir, const Json& artifacts, const Growth& growth = {}) {
  const double load_before = load_average();
  std::vector<TurnPeak> turns;
  for (auto _ : state) {
    for (int run = 0; run < 3; ++run) {
      for (const fs::path& file : growth.files) std::ofstream(file, std::ios::binary | std::ios::trunc) << 'x';
      auto turn = run_turn(dir, artifacts, run, growth);
      if (!turn) {
        state.SkipWithError("the adapter's turn did not go as planned");
        return;
      }
      turns.push_back(*turn);
    }
  }
  std::sort(turns.begin(), turns.end(), [](const TurnPeak& a, const TurnPeak& b) { return a.peak < b.peak; });
  const TurnPeak& median = turns[1];
  state.counters["message_MiB"] = median.message / kMiB;
  state.counters["goal_MiB"] = (1.5 * median.message + 64 * kMiB) / kMiB;
  state.counters["peak_min_MiB"] = turns.front().peak / kMiB;
  state.counters["peak_median_MiB"] = median.peak / kMiB;
  state.counters["peak_max_MiB"] = turns.back().peak / kMiB;
  state.counters["peak_per_message"] = median.peak / median.message;
  state.counters["attached_images"] = median.attached;
  state.counters["load_before"] = load_before;
  state.counters["load_after"] = load_average();
}

// Arguments: the number of images and each one's size in MiB (one file, selected that many times).
void BM_ImageTurnAdapterPeak(benchmark::State& state) {
  const int images = static_cast<int>(state.range(0));
  const size_t image_bytes = static_cast<size_t>(state.range(1)) << 20;
  test_support::TempDir dir;
  fs::create_directories(dir / "home");
  write_image(dir / "image.png", image_bytes);
  Json artifacts = Json::array();
  for (int i = 0; i < images; ++i) artifacts.push_back(Json{{"kind", "image"}, {"path", (dir / "image.png").string()}});
  measure_turns(state, dir.path(), artifacts);
}
BENCHMARK(BM_ImageTurnAdapterPeak)
    ->Args({1, 50})
    ->Args({4, 40})
    ->Args({10, 50})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Arguments: the number of images of 50 MiB (one file, selected that many times), then the number
// of images 1 byte long at their check that reach the second argument's MiB before they are read
// (a file each, listed after the others).
void BM_GrowingImagesTurnAdapterPeak(benchmark::State& state) {
  const int steady = static_cast<int>(state.range(0));
  const int growing = static_cast<int>(state.range(1));
  test_support::TempDir dir;
  fs::create_directories(dir / "home");
  write_image(dir / "image.png", size_t{50} << 20);
  Json artifacts = Json::array();
  for (int i = 0; i < steady; ++i) artifacts.push_back(Json{{"kind", "image"}, {"path", (dir / "image.png").string()}});
  Growth growth{.files = {}, .bytes = static_cast<size_t>(state.range(2)) << 20};
  for (int i = 0; i < growing; ++i) {
    growth.files.push_back(dir / ("growing-" + std::to_string(i) + ".png"));
    artifacts.push_back(Json{{"kind", "image"}, {"path", growth.files.back().string()}});
  }
  measure_turns(state, dir.path(), artifacts, growth);
}
BENCHMARK(BM_GrowingImagesTurnAdapterPeak)
    ->Args({4, 5, 40})
    ->Args({4, 5, 41})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
