// A background thread that runs one task over and over until it is stopped: a first wait, then the
// task, then the interval, and so on. The waits end early when the task is stopped, or when someone
// asks for a run at once (run_soon). Stopping wakes a waiting task at once, waits for a run in
// progress to end, and joins the thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace common {

class PeriodicTask {
 public:
  using Clock = std::chrono::steady_clock;
  // No run falls due by the clock (a task that runs only when asked to).
  static constexpr Clock::duration kNever = Clock::duration::max();

  enum class Pace {
    // The interval is counted from the end of each run.
    after_each_run,
    // Runs stay on the grid of first wait + n intervals; runs that fell due during a long run come
    // at once.
    on_a_grid,
  };

  struct Schedule {
    Clock::duration first_wait = kNever;
    Clock::duration interval = kNever;
    Pace pace = Pace::after_each_run;
  };

  // Starts the thread. Throws std::system_error, as std::thread does, when none can be started.
  // A run that blocks on something of its own (not on this task's waits) is woken by wake_run,
  // which stop calls once, after no further run can start.
  PeriodicTask(Schedule schedule, std::function<void()> run, std::function<void()> wake_run = {});
  // stop()
  ~PeriodicTask();
  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;

  // Ends the current wait and runs the task (once, however often it was asked meanwhile); during a
  // run, runs it again after.
  void run_soon();

  // Wakes a waiting task, waits for a run in progress and joins the thread; no run starts after.
  // Later calls do nothing. From the task's own thread it only ends the loop after this run.
  void stop();

  // As stop, waiting at most bound for a run in progress: false when it has not ended by then (the
  // thread is then joined by a later stop or by the destructor).
  bool stop_within(Clock::duration bound);

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;
    bool run_asked = false;
    bool ended = false;
  };

  static void loop(State& state, Schedule schedule, const std::function<void()>& run);

  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::function<void()> wake_run_;
  std::mutex join_mutex_;
  std::thread thread_;
};

}  // namespace common
