// Threads an application holds, counted in /proc/self/task: right after the headless set-up (as
// quillbay-invoke builds it: one executor thread per core, the blocking pool on demand), while
// 32 blocking commands run at once, and once the blocking threads have been idle long enough to
// retire. The goal after set-up is under 20 threads.
//
//   build/idle_threads_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <latch>
#include <thread>
#include <vector>

#include "app/app_handle.h"
#include "app/async_runtime.h"
#include "compose/setup.h"
#include "ipc/command_registry.h"
#include "compose/command_table.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

double thread_count() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return static_cast<double>(count);
}

void BM_ThreadsOfAnIdleHeadlessSession(benchmark::State& state) {
  test_support::TempDir root;
  setenv("QUILLBAY_LOG_DIR", (root / "logs").c_str(), 1);
  const double before = thread_count();
  for (auto _ : state) {
    app::AppOptions options;
    options.dirs = platform::app_dirs_under(root / "data");
    app::AppHandle app(std::move(options));
    auto table = app_setup::build_command_table().value();
    app_setup::manage_application_state(app);
    if (auto status = app_setup::run_setup(app); !status) {
      state.SkipWithError(status.error().c_str());
      break;
    }
    state.counters["after_setup"] = thread_count() - before + 1;  // + the main thread

    // 32 asynchronous calls that each hold a blocking thread until all have started.
    command_registry::CommandTable burst;
    std::latch all_started(32);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    burst.add("hold", command_registry::Mode::async, [&](command_registry::Call&) -> command_registry::Reply {
      all_started.count_down();
      released.wait();
      return command_registry::reply_null();
    });
    std::vector<std::future<command_registry::Reply>> replies;
    for (int i = 0; i < 32; ++i)
      replies.push_back(std::async(std::launch::async, [&] {
        return command_registry::invoke_and_wait(burst, app, "hold", {});
      }));
    all_started.wait();
    state.counters["during_burst"] = thread_count() - before + 1 - 32;  // minus the callers' threads
    release.set_value();
    for (auto& reply : replies) (void)reply.get();  // the burst only waits for its answers

    std::this_thread::sleep_for(app::AsyncRuntime::kBlockingIdleTimeout + 1s);
    state.counters["after_idle"] = thread_count() - before + 1;
    app.stop_services();  // background services hold the application until stopped
    app.runtime().shutdown();
  }
}
BENCHMARK(BM_ThreadsOfAnIdleHeadlessSession)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
