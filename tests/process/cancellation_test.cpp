// A cancellation ends the children of the thread it is bound to, and only those.
#include "process/cancellation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "process/process_runner.h"
#include "script_run.h"
#include "support/process_probe.h"
#include "support/temp_dir.h"

namespace {

using Kind = process_runner::CommandOutputError::Kind;
using process_test::run_script;

// The bound thread's running child is stopped with its group and its next child never starts,
// both failing with the cancellation's text; another thread's children run on.
TEST(Cancellation, EndsTheRunningChildOfItsThreadAndStartsNoMore) {
  test_support::TempDir dir;
  const std::filesystem::path pid_file = dir / "pid", marker = dir / "started";
  auto token = std::make_shared<cancellation::Token>();
  std::optional<process_runner::RunResult<process_runner::RunOutcome>> running, next;
  std::thread worker([&] {
    cancellation::Scope scope(token);
    running = run_script("echo $$ > '" + pid_file.string() + "'; sleep 300");
    next = run_script(": > '" + marker.string() + "'");
  });
  const auto group = test_support::wait_for_pid_file(pid_file);
  ASSERT_TRUE(group);
  token->cancel();
  worker.join();

  ASSERT_FALSE(*running);
  EXPECT_EQ(running->error().kind, Kind::Cancelled);
  EXPECT_EQ(running->error().message(), "Failed to run script: The work was stopped on request. (signal: 15 (SIGTERM))");
  EXPECT_TRUE(test_support::group_gone_within(*group));
  ASSERT_FALSE(*next);
  EXPECT_EQ(next->error().message(), "Failed to run script: The work was stopped on request.");
  EXPECT_FALSE(std::filesystem::exists(marker));

  EXPECT_TRUE(cancellation::check_current());
  auto unbound = run_script("exit 0");
  ASSERT_TRUE(unbound) << unbound.error().message();
  EXPECT_TRUE(unbound->status.success());
}

}  // namespace
