// The background task that runs over and over: its first wait and interval, a run asked for at
// once, and a stop that wakes it, waits for a run in progress and joins it.
#include "common/periodic_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/owned_threads.h"
#include "support/eventually.h"
#include "support/thread_census.h"

namespace {

using namespace std::chrono_literals;
using common::PeriodicTask;
using Clock = PeriodicTask::Clock;

// Counts the task's runs and lets a test wait for a count.
struct RunCount {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Clock::time_point> runs;

  void add() {
    std::lock_guard lock(mutex);
    runs.push_back(Clock::now());
    changed.notify_all();
  }
  bool reaches(size_t n, std::chrono::milliseconds limit = 60s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return runs.size() >= n; });
  }
  size_t count() {
    std::lock_guard lock(mutex);
    return runs.size();
  }
};

TEST(PeriodicTask, RunsAtItsIntervalAfterTheFirstWait) {
  for (auto pace : {PeriodicTask::Pace::after_each_run, PeriodicTask::Pace::on_a_grid}) {
    RunCount count;
    const auto started = Clock::now();
    PeriodicTask task({.first_wait = 200ms, .interval = 50ms, .pace = pace}, [&] { count.add(); });
    ASSERT_TRUE(count.reaches(3));
    task.stop();
    std::lock_guard lock(count.mutex);
    EXPECT_GE(count.runs[0] - started, 200ms) << "the first run waits the first wait";
    EXPECT_GE(count.runs[2] - started, 300ms) << "the third run comes two intervals after the first wait";
    if (pace == PeriodicTask::Pace::after_each_run) {
      EXPECT_GE(count.runs[2] - count.runs[1], 50ms) << "the interval counts from the end of a run";
    }
  }
}

TEST(PeriodicTask, StopWakesAWaitingTaskAtOnceAndJoinsIt) {
  RunCount count;
  auto task = std::make_unique<PeriodicTask>(PeriodicTask::Schedule{.first_wait = 1h, .interval = 1h},
                                             [&] { count.add(); });
  auto stopped = std::async(std::launch::async, [&] { task->stop(); });
  EXPECT_EQ(stopped.wait_for(60s), std::future_status::ready) << "the stop waited out the hour";
  EXPECT_EQ(count.count(), 0u) << "no run after a stop";
  task->stop();  // a second stop does nothing
  task.reset();
}

TEST(PeriodicTask, AskedRunsComeAtOnceAndStopWaitsForARunInProgress) {
  RunCount count;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> run_ended{false};
  PeriodicTask task({}, [&] {  // runs only when asked
    count.add();
    if (count.count() == 1) released.wait();
    run_ended = true;
  });
  task.run_soon();
  ASSERT_TRUE(count.reaches(1));
  auto stopped = std::async(std::launch::async, [&] { task.stop(); });
  EXPECT_EQ(stopped.wait_for(200ms), std::future_status::timeout) << "the stop did not wait for the run";
  EXPECT_FALSE(task.stop_within(10ms)) << "a bounded stop gives up while the run goes on";
  release.set_value();
  stopped.get();
  EXPECT_TRUE(run_ended);
  EXPECT_EQ(count.count(), 1u);
  EXPECT_TRUE(task.stop_within(10ms)) << "stopping again is harmless";
  task.run_soon();  // asking after the stop runs nothing
  EXPECT_EQ(count.count(), 1u);
}

// A run that blocks on a wait of its own (not the task's) is woken by the task's wake at stop, and
// no run starts after it.
TEST(PeriodicTask, StopWakesARunBlockedOnItsOwnWait) {
  RunCount count;
  std::promise<void> woken;
  std::shared_future<void> wake_seen = woken.get_future().share();
  PeriodicTask task({.first_wait = 0ms, .interval = 0ms}, [&] {
    count.add();
    wake_seen.wait();
  }, [&] { woken.set_value(); });
  ASSERT_TRUE(count.reaches(1));
  auto stopped = std::async(std::launch::async, [&] { task.stop(); });
  EXPECT_EQ(stopped.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(count.count(), 1u);
}

// A task that stops itself from its own run ends after that run; its owner's stop still joins it.
TEST(PeriodicTask, AStopFromTheTaskItselfEndsTheLoop) {
  RunCount count;
  PeriodicTask* self = nullptr;
  std::mutex self_mutex;
  std::unique_lock hold(self_mutex);
  PeriodicTask task({.first_wait = 0ms, .interval = 10ms}, [&] {
    std::lock_guard lock(self_mutex);
    self->stop();
    count.add();
  });
  self = &task;
  hold.unlock();
  ASSERT_TRUE(count.reaches(1));
  task.stop();
  EXPECT_EQ(count.count(), 1u);
}

// A task destroyed by its own run cannot join its thread: the process's join of its owned threads
// does, once the thread has ended and its per-thread state is released.
TEST(PeriodicTask, ATaskDestroyedByItsOwnRunLeavesItsThreadToTheJoinOfOwnedThreads) {
  test_support::PerThreadState run_thread_state;
  std::mutex task_mutex;
  std::unique_ptr<PeriodicTask> task;
  std::promise<void> destroyed;
  {
    std::lock_guard hold(task_mutex);  // the run waits until the task is in place
    task = std::make_unique<PeriodicTask>(PeriodicTask::Schedule{.first_wait = 0ms, .interval = 1h}, [&] {
      std::lock_guard lock(task_mutex);
      run_thread_state.hold_on_this_thread();
      task.reset();
      destroyed.set_value();
    });
  }
  destroyed.get_future().wait();
  ASSERT_TRUE(common::owned_threads::join_all(test_support::kPatience));
  EXPECT_TRUE(run_thread_state.released()) << "the task's thread was not joined";
}

}  // namespace
