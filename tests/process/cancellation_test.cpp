// A cancellation ends the children of the thread it is bound to, and only those.
#include "process/cancellation.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "process/process_runner.h"
#include "script_run.h"
#include "support/eventually.h"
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

// A child that answered and exited while a descendant still holds its output is cut short by a
// cancellation: the rest of its output is given up, so the run is the cancellation's error, never
// a success with part of the answer (a git whose answer came back empty made a worktree path from
// the wrong folder).
TEST(Cancellation, ARunWhoseOutputIsStillReadEndsAsCancelledThoughItsChildExitedWithSuccess) {
  test_support::TempDir dir;
  const std::filesystem::path pid_file = dir / "pid";
  auto token = std::make_shared<cancellation::Token>();
  std::optional<process_runner::RunResult<process_runner::RunOutcome>> ran;
  std::thread worker([&] {
    cancellation::Scope scope(token);
    child_process::Command command("/bin/sh");
    command.args({"-c", "sleep 300 & echo $$ > '" + pid_file.string() + "'; echo answer"});
    process_runner::RunLimits limits;
    limits.timeout = std::chrono::seconds(600);
    limits.output_linger = std::chrono::seconds(600);  // only the cancellation ends the read
    ran = process_runner::run(std::move(command), limits, "script");
  });
  const auto leader = test_support::wait_for_pid_file(pid_file);
  ASSERT_TRUE(leader);
  // The leader has exited and been reaped; its background job still holds the output open.
  EXPECT_TRUE(test_support::eventually([&] { return ::kill(*leader, 0) != 0; }));
  token->cancel();
  worker.join();

  ASSERT_FALSE(*ran) << "a success with " << (*ran)->stdout_bytes.size() << " bytes of output";
  EXPECT_EQ(ran->error().kind, Kind::Cancelled);
  EXPECT_EQ(ran->error().message(), "Failed to run script: The work was stopped on request. (exit status: 0)");
  EXPECT_TRUE(test_support::group_gone_within(*leader));
}

// A wait woken by a Wake ends when the waiting thread's token is cancelled, by the cancel itself; a
// token cancelled already ends it before it begins; and another thread's token, or none, never does.
TEST(Cancellation, AWakeEndsAWaitOnTheCancelOfTheWaitingThreadsToken) {
  std::mutex mutex;
  std::condition_variable changed;
  auto token = std::make_shared<cancellation::Token>();
  bool waiting = false, ended = false;
  std::thread waiter([&] {
    cancellation::Scope scope(token);
    cancellation::Wake wake(mutex, changed);
    std::unique_lock lock(mutex);
    waiting = true;
    changed.notify_all();
    changed.wait(lock, [&] { return wake.cancelled(); });
    ended = true;
  });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return waiting; });
    EXPECT_FALSE(ended);
  }
  token->cancel();  // nothing else notifies: only the cancel can end the wait
  waiter.join();
  EXPECT_TRUE(ended);

  // Cancelled already: the wait never begins.
  {
    cancellation::Scope scope(token);
    cancellation::Wake wake(mutex, changed);
    std::lock_guard lock(mutex);
    EXPECT_TRUE(wake.cancelled());
  }
  // No token on this thread, and another thread's cancelled one: never cancelled.
  auto other = std::make_shared<cancellation::Token>();
  cancellation::Wake unbound(mutex, changed);
  std::thread([&] {
    cancellation::Scope scope(other);
    other->cancel();
  }).join();
  std::lock_guard lock(mutex);
  EXPECT_FALSE(unbound.cancelled());
}

// Work handed to another thread carries the token: current() is the innermost scope's.
TEST(Cancellation, CurrentIsTheInnermostScopesToken) {
  EXPECT_EQ(cancellation::current(), nullptr);
  auto outer = std::make_shared<cancellation::Token>(), inner = std::make_shared<cancellation::Token>();
  cancellation::Scope outer_scope(outer);
  {
    cancellation::Scope inner_scope(inner);
    EXPECT_EQ(cancellation::current(), inner);
    inner->cancel();
    EXPECT_FALSE(cancellation::check_current());
  }
  EXPECT_EQ(cancellation::current(), outer);
  EXPECT_TRUE(cancellation::check_current());
}

}  // namespace
