// The run watchdog: one background thread that wakes every 30 s and
//  - finalises runs whose journal already holds their final event (recovery.h),
//  - fails graph nodes stuck before run admission for a minute,
//  - times out runs that produced no runtime event for ten minutes while the machine was awake:
//    a "watchdog:timeout" event, ledger "failed_runtime"/"timed_out", and the child's process group
//    terminated as a stop terminates it (without waiting for the release).
//
// Idle time counts only while the machine is awake: a tick that comes more than 35 s after the
// previous one (the machine slept, or the previous tick's work was long) resets every run's idle
// time. A node held with hold_run_activity (activity_hold.h) counts as active.
#pragma once

#include <chrono>
#include <cstdint>

#include "agents/run_deps.h"
#include "app/app_handle.h"

namespace agents {

inline constexpr std::chrono::seconds kWatchdogTickPeriod{30};
inline constexpr int64_t kWatchdogSuspensionGapMillis = 35'000;
inline constexpr int64_t kWatchdogIdleLimitMillis = 600'000;
inline constexpr int64_t kStalePrelaunchSeconds = 60;

// What the watchdog works with beside the handle's clock and event sink: the store and the run
// registry, and whether this instance may repair runs nobody drives (the repairs assume no other
// instance drives them: only the holder of the data folder's lock runs them).
struct WatchdogDeps {
  RunDeps run;
  bool repairs_allowed = true;
};

// The watchdog thread's own state: when the previous tick ran.
struct WatchdogClock {
  int64_t last_poll_ms = 0;
};

// One tick at now_ms (the Unix time read right after the sleep). Never fails: problems are logged
// with the "[AGENT_WATCHDOG]" tag.
void run_agent_watchdog_tick(const app::AppHandle& app, const WatchdogDeps& deps, WatchdogClock& clock,
                             int64_t now_ms);

// Starts the watchdog thread, which ticks with deps. The thread stops with the application's
// background services.
void start_agent_run_watchdog(const app::AppHandle& app, WatchdogDeps deps);

}  // namespace agents
