/*
 * Runs a task over and over on a thread that shares one mutex-guarded State with its callers. The
 * loop sleeps until a due time, a request or a stop, then runs the task with the mutex released
 * and works out the next due time. A stop sets stopping, calls the wake hook, waits for ended and
 * only then joins.
 */
#include "common/periodic_task.h"

#include <utility>

#include "common/owned_threads.h"

namespace common {
namespace {

using Clock = PeriodicTask::Clock;

// t + d without running past the clock's end.
Clock::time_point later(Clock::time_point t, Clock::duration d) {
  // Compared before adding, since t + d could overflow; kNever becomes max(), which the loop takes
  // as no due time.
  if (d >= Clock::time_point::max() - t) return Clock::time_point::max();
  return t + d;
}

}  // namespace

// The thread shares ownership of the state and owns run, so both outlive an object destroyed by
// its own task.
PeriodicTask::PeriodicTask(Schedule schedule, std::function<void()> run, std::function<void()> wake_run)
    : wake_run_(std::move(wake_run)),
      thread_([state = state_, schedule, run = std::move(run)] { loop(*state, schedule, run); }) {}

PeriodicTask::~PeriodicTask() {
  stop();
  // Destroyed by its own task: the thread ends right after this run; the process's list of owned
  // threads joins it then.
  if (thread_.joinable()) common::owned_threads::adopt_self(std::move(thread_));
}

void PeriodicTask::loop(State& state, Schedule schedule, const std::function<void()>& run) {
  auto due = later(Clock::now(), schedule.first_wait);
  for (;;) {
    {
      std::unique_lock lock(state.mutex);
      auto woken = [&] { return state.stopping || state.run_asked; };
      if (due == Clock::time_point::max()) state.changed.wait(lock, woken);
      else state.changed.wait_until(lock, due, woken);
      if (state.stopping) break;
      // Cleared before the run, so that a request made during it leads to another.
      state.run_asked = false;
    }
    run();
    // On a grid due at 10 s with interval 5 s, a run ending at 22 s is followed at once by those
    // of 15 s and 20 s.
    due = schedule.pace == Pace::on_a_grid && due != Clock::time_point::max() ? later(due, schedule.interval)
                                                                              : later(Clock::now(), schedule.interval);
  }
  std::lock_guard lock(state.mutex);
  state.ended = true;
  state.changed.notify_all();
}

void PeriodicTask::run_soon() {
  {
    std::lock_guard lock(state_->mutex);
    state_->run_asked = true;
  }
  state_->changed.notify_all();
}

void PeriodicTask::stop() { (void)stop_within(kNever); }

bool PeriodicTask::stop_within(Clock::duration bound) {
  std::unique_lock lock(state_->mutex);
  const bool first_stop = !std::exchange(state_->stopping, true);
  state_->changed.notify_all();
  if (first_stop && wake_run_) {
    lock.unlock();
    wake_run_();
    lock.lock();
  }
  // A thread cannot join itself or wait for its own end.
  if (thread_.get_id() == std::this_thread::get_id()) return false;
  auto ended = [&] { return state_->ended; };
  if (bound == kNever) state_->changed.wait(lock, ended);
  else if (!state_->changed.wait_until(lock, later(Clock::now(), bound), ended)) return false;
  lock.unlock();
  std::lock_guard join(join_mutex_);  // two stops at once join once
  if (thread_.joinable()) thread_.join();
  return true;
}

}  // namespace common
