// Desktop shell figures: the whole-process time from starting the executable to the page's first
// back-end command (its greeting, written to the front-end log) under the virtual display; and
// serving the largest file of the packed page.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "shell/assets.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

bool log_has(const std::filesystem::path& path, const std::string& needle) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str().find(needle) != std::string::npos;
}

void BM_StartToFirstCommand(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("needs a display: run under xvfb-run and dbus-run-session");
    return;
  }
  for (auto _ : state) {
    test_support::TempDir dir;
    std::string env_home = "HOME=" + dir.path().string();
    std::string env_data = "XDG_DATA_HOME=" + (dir / "data").string();
    std::string env_cache = "XDG_CACHE_HOME=" + (dir / "cache").string();
    std::string env_logs = "QUILLBAY_LOG_DIR=" + (dir / "logs").string();
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) env.push_back(*e);
    for (auto* e : {&env_home, &env_data, &env_cache, &env_logs}) env.push_back(e->data());
    env.push_back(nullptr);
    // A private session bus per run keeps each start a first start.
    const char* argv[] = {"dbus-run-session", "--", QB_APP_PATH, nullptr};
    auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    if (posix_spawnp(&pid, argv[0], nullptr, &attr, const_cast<char**>(argv), env.data()) != 0) {
      state.SkipWithError("cannot start the application");
      return;
    }
    posix_spawnattr_destroy(&attr);
    auto log = dir / "logs" / "frontend.log";
    bool seen = false;
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
      if ((seen = log_has(log, "[page] greet reply"))) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    kill(-pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    if (!seen) {
      state.SkipWithError("the page never reached the back end");
      return;
    }
    state.SetIterationTime(elapsed);
  }
}
BENCHMARK(BM_StartToFirstCommand)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_ServeLargestPageFile(benchmark::State& state) {
  auto table = shell_assets::embedded_assets();
  const shell_assets::PackedAsset* largest = &table.assets[0];
  for (const auto& a : table.assets)
    if (a.size > largest->size) largest = &a;
  std::string path(largest->path);
  for (auto _ : state) {
    auto* asset = shell_assets::lookup(table, path);
    auto bytes = shell_assets::unpack(*asset);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * largest->size));
  state.SetLabel(path);
}
BENCHMARK(BM_ServeLargestPageFile);

}  // namespace

BENCHMARK_MAIN();
