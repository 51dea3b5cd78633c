// The shutdown sequence in-process: a command still waiting on a long child when the application
// shuts down, the background services, a child that is not the application's to end, and the
// store's file after a clean exit.
#include "compose/shutdown.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "compose/setup.h"
#include "common/file_io.h"
#include "ipc/command_registry.h"
#include "process/child_groups.h"
#include "process/process_runner.h"
#include "process/stop_gate.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using command_registry::Call;
using command_registry::Reply;

// The pid the script wrote to path, once it has.
pid_t wait_for_pid(const fs::path& path) {
  for (;;) {
    auto text = common::read_file_bytes(path);
    if (text && text->ends_with("\n")) return std::stoi(*text);
    std::this_thread::sleep_for(10ms);
  }
}

TEST(Shutdown, EndsTheChildrenOfARunningCommandStopsServicesAndAnswersEveryCall) {
  test_support::TempDir dir;
  app::AppHandle app = test_support::make_test_app(dir / "data", 2);
  const fs::path pid_file = dir / "pid";

  // A command whose child (leading its own group) starts a grandchild in that group and waits.
  command_registry::CommandTable table;
  table.add("long_child", command_registry::Mode::async, [&](Call&) -> Reply {
    child_process::Command command("sh");
    command.args({"-c", "sleep 300 & echo $$ > '" + pid_file.string() + "'; wait"});
    auto output = process_runner::command_output_with_timeout(std::move(command), 120s, "long child");
    if (!output) return fail(output.error().message());
    return command_registry::OrderedJson(output->status.to_string());
  });
  std::promise<Reply> replied;
  command_registry::Invocation call{"long_child", {}, [&](Reply r) { replied.set_value(std::move(r)); }};
  ASSERT_TRUE(command_registry::dispatch(table, app, std::move(call)));
  const pid_t group = wait_for_pid(pid_file);
  ASSERT_TRUE(child_groups::group_alive(group));

  // A child in the application's own group (as the web view's helpers are) is not the sequence's.
  auto bystander = child_process::spawn(child_process::Command("sleep").arg("300"));
  ASSERT_TRUE(bystander) << bystander.error();

  std::atomic<int> stopped{0};
  app.add_service_stop([&] { stopped = stopped * 10 + 1; });
  app.add_service_stop([&] { stopped = stopped * 10 + 2; });

  app_setup::run_shutdown(app);

  EXPECT_EQ(stopped, 21);  // newest first
  EXPECT_FALSE(child_groups::group_alive(group));  // the child and its grandchild
  // The child the shutdown ended is the stop's doing, not the command's: its call fails with the
  // stop's text, which says how the child ended.
  auto reply = replied.get_future().get();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "Failed to run long child: " + std::string(stop_gate::kEndedByTheStop) +
                               " (signal: 15 (SIGTERM))");

  // Nothing runs after shutdown: a new call is answered that the application is shutting down.
  std::promise<Reply> late;
  command_registry::Invocation late_call{"long_child", {}, [&](Reply r) { late.set_value(std::move(r)); }};
  ASSERT_TRUE(command_registry::dispatch(table, app, std::move(late_call)));
  EXPECT_EQ(late.get_future().get().error(), command_registry::kShuttingDown);

  ASSERT_EQ(::kill(bystander->pid, 0), 0) << "the bystander was ended";
  ::kill(bystander->pid, SIGKILL);
  (void)bystander->wait();
}

TEST(Shutdown, TheStoreFileAloneHoldsEverythingAfterwards) {
  test_support::TempDir dir;
  setenv("QUILLBAY_LOG_DIR", (dir / "logs").c_str(), 1);
  app::AppHandle app = test_support::make_test_app(dir / "data");
  ASSERT_TRUE(app_setup::run_setup(app));
  app_setup::run_shutdown(app);

  // The database file copied without its write-ahead log still holds the schema.
  fs::create_directories(dir / "copy");
  fs::copy_file(dir / "data" / "telemetry.db", dir / "copy" / "telemetry.db");
  auto tables = test_support::run_command(
      {"sqlite3", (dir / "copy" / "telemetry.db").string(), "SELECT count(*) > 20 FROM sqlite_master WHERE type = 'table';"});
  EXPECT_EQ(tables.out, "1\n") << tables.err;
}

// A call stuck in work that never returns cannot keep the process alive: past the bound the
// process ends with the front door's exit status; a shutdown that finishes in time is left alone.
TEST(ShutdownDeadline, EndsTheProcessWhenAStuckCallOutlastsTheBound) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        app_setup::ShutdownDeadline deadline(100ms, 143);
        std::promise<void> never;
        never.get_future().wait();  // the stuck call
      },
      ::testing::ExitedWithCode(143), "");
  {
    app_setup::ShutdownDeadline deadline(100ms, 143);
  }
  std::this_thread::sleep_for(200ms);  // past the bound: this process is still here
  SUCCEED();
}

}  // namespace
