// The runtime's blocking pool: threads on demand up to the cap, retirement when idle, nested
// blocking calls, and shutdown with work still queued.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <new>
#include <optional>
#include <thread>

#include "app/async_runtime.h"
#include "common/owned_threads.h"
#include "process/cancellation.h"
#include "support/eventually.h"
#include "support/thread_census.h"

namespace {

using namespace std::chrono_literals;

// Waits (without a deadline of its own: the test's time-out bounds it) until pred holds.
template <class Pred>
void eventually(Pred pred) {
  while (!pred()) std::this_thread::sleep_for(5ms);
}

TEST(BlockingPool, StartsThreadsOnlyForWorkAndNeverPastTheCap) {
  app::BlockingPool pool(3, 60s);
  EXPECT_EQ(pool.thread_count(), 0u);

  // Six tasks that all wait for one gate: three run, three wait their turn in the queue.
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::atomic<int> started{0}, finished{0};
  for (int i = 0; i < 6; ++i)
    ASSERT_TRUE(pool.post([&, open] {
      ++started;
      open.wait();
      ++finished;
    }));
  eventually([&] { return started == 3; });
  EXPECT_EQ(pool.thread_count(), 3u);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(started, 3);  // the cap holds the rest back
  gate.set_value();
  eventually([&] { return finished == 6; });
  EXPECT_EQ(pool.thread_count(), 3u);
}

TEST(BlockingPool, IdleThreadsRetireAndNewWorkStartsThemAgain) {
  app::BlockingPool pool(4, 20ms);
  std::latch both(2);
  for (int i = 0; i < 2; ++i)
    pool.post([&] {
      both.arrive_and_wait();  // two at once need two threads
    });
  eventually([&] { return pool.thread_count() == 0; });
  std::promise<std::thread::id> ran;
  pool.post([&] { ran.set_value(std::this_thread::get_id()); });
  EXPECT_NE(ran.get_future().get(), std::this_thread::get_id());
  eventually([&] { return pool.thread_count() == 0; });
}

TEST(BlockingPool, AFailingTaskLeavesItsThreadWorking) {
  app::BlockingPool pool(1, 60s);
  pool.post([] { throw std::runtime_error("boom"); });
  std::promise<int> next;
  pool.post([&] { next.set_value(7); });
  EXPECT_EQ(next.get_future().get(), 7);
  EXPECT_EQ(pool.thread_count(), 1u);
}

TEST(AsyncRuntime, NestedBlockingCallsRunInPlaceSoAFullPoolCannotDeadlock) {
  app::AsyncRuntime runtime(1, /*max_blocking_threads=*/1);
  auto outer = runtime.run_blocking<int>("outer", [&]() -> Result<int> {
    auto inner = runtime.run_blocking<int>("inner", [] { return Result<int>(41); });
    return *inner + 1;
  });
  EXPECT_EQ(outer.value(), 42);
  auto panicked = runtime.run_blocking<int>("probe", []() -> Result<int> { throw std::runtime_error("bad"); });
  ASSERT_FALSE(panicked);
  EXPECT_TRUE(panicked.error().starts_with("probe task failed: task ")) << panicked.error();
  EXPECT_TRUE(panicked.error().ends_with(" panicked with message bad")) << panicked.error();
  // Running out of memory says so (a std::bad_alloc's own text names nothing).
  auto starved = runtime.run_blocking<int>("probe", []() -> Result<int> { throw std::bad_alloc(); });
  ASSERT_FALSE(starved);
  EXPECT_TRUE(starved.error().starts_with("probe task failed: task ")) << starved.error();
  EXPECT_TRUE(starved.error().ends_with(" ran out of memory")) << starved.error();
}

TEST(AsyncRuntime, ShutdownDropsQueuedWorkAndLaterWorkIsRefused) {
  auto runtime = std::make_unique<app::AsyncRuntime>(1, 1);
  std::promise<void> release;
  std::promise<void> running;
  runtime->spawn_blocking([&] {
    running.set_value();
    release.get_future().wait();
  });
  running.get_future().wait();
  // Queued behind the running task; dropped by the shutdown below, which answers the waiter.
  auto waiter = std::async(std::launch::async, [&] {
    return runtime->run_blocking<int>("queued", [] { return Result<int>(1); });
  });
  std::this_thread::sleep_for(20ms);
  auto stopper = std::async(std::launch::async, [&] { runtime->shutdown(); });
  auto queued = waiter.get();
  ASSERT_FALSE(queued);
  EXPECT_EQ(queued.error(), "queued task failed: the runtime is shutting down");
  release.set_value();  // shutdown waits for the running task
  stopper.get();
  EXPECT_FALSE(runtime->spawn_blocking([] {}));
  auto late = runtime->run_blocking<int>("late", [] { return Result<int>(1); });
  EXPECT_EQ(late.error(), "late task failed: the runtime is shutting down");
}

// A runtime stopped from one of its own threads (a blocking thread or a worker) cannot join that
// thread: the process's join of its owned threads does, once the thread has ended and its
// per-thread state is released.
TEST(AsyncRuntime, AStopFromItsOwnThreadLeavesThatThreadToTheJoinOfOwnedThreads) {
  for (bool from_worker : {false, true}) {
    SCOPED_TRACE(from_worker ? "from a worker" : "from a blocking thread");
    auto runtime = std::make_unique<app::AsyncRuntime>(1, 1);
    test_support::PerThreadState stopping_thread_state;
    std::promise<void> stopped;
    auto stop = [&] {
      stopping_thread_state.hold_on_this_thread();
      runtime->shutdown();
      stopped.set_value();
    };
    if (from_worker) runtime->spawn(stop);
    else ASSERT_TRUE(runtime->spawn_blocking(stop));
    stopped.get_future().wait();
    ASSERT_TRUE(common::owned_threads::join_all(test_support::kPatience));
    EXPECT_TRUE(stopping_thread_state.released()) << "the stopping thread was not joined";
  }
}

// Work handed to the pool runs under the handing thread's cancellation; cancelled while it still
// waits for a thread of the full pool, it is withdrawn and never runs, and the wait ends at once.
TEST(AsyncRuntime, ACancelWithdrawsWorkStillWaitingForAThreadAndWorkRunsUnderTheCallersToken) {
  app::AsyncRuntime runtime(1, /*max_blocking_threads=*/1);
  std::promise<void> release, running;
  runtime.spawn_blocking([&] {
    running.set_value();
    release.get_future().wait();
  });
  running.get_future().wait();

  auto token = std::make_shared<cancellation::Token>();
  std::latch about_to_hand_over(1);
  bool ran = false;
  std::optional<Result<int>> withdrawn;
  std::thread caller([&] {
    cancellation::Scope scope(token);
    about_to_hand_over.count_down();
    withdrawn = runtime.run_blocking<int>("queued", [&]() -> Result<int> {
      ran = true;
      return 1;
    });
  });
  about_to_hand_over.wait();
  token->cancel();
  caller.join();  // ends while the pool's one thread is still busy
  ASSERT_TRUE(withdrawn);
  ASSERT_FALSE(*withdrawn);
  EXPECT_EQ(withdrawn->error(), cancellation::kCancelled);
  release.set_value();

  auto live = std::make_shared<cancellation::Token>();
  std::shared_ptr<cancellation::Token> seen;
  std::thread([&] {
    cancellation::Scope scope(live);
    auto handed = runtime.run_blocking<int>("carried", [&]() -> Result<int> {
      seen = cancellation::current();
      return 2;
    });
    EXPECT_EQ(handed.value(), 2);
  }).join();
  EXPECT_EQ(seen, live);
  // The withdrawn work stayed unrun after the pool's thread came free.
  EXPECT_FALSE(ran);
}

}  // namespace
