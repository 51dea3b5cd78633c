// Launch recovery: a background loop that settles launches whose launcher stopped (the
// application quit or crashed mid-launch) and whose lease has run out. Each pass answers such a
// row from the run it already has, from its snapshot while someone renewed it, or launches the
// stored request again with this installation's user and the current MCP token. Outcomes go to
// the back-end log (and standard error) as "[AGENT_LAUNCH_RECOVERY]" lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/app_handle.h"
#include "launch/launch_service.h"

namespace agent_launch {

struct RecoverySchedule {
  std::chrono::milliseconds first_delay{5'000};
  std::chrono::milliseconds period{30'000};
  uint32_t batch_limit = 32;
};

// Starts the loop on a thread of its own, over the store and launch seams handed over, and returns
// at once; lines go to the back-end log and standard error. Passes run one after another: the first after
// first_delay, then one per period; a pass that overruns is followed at once by the passes that fell
// due meanwhile. The application's service stop ends the loop (after the pass in progress).
void start_agent_launch_recovery(app::AppHandle app, LaunchDeps deps, RecoverySchedule schedule = {});

// Runs one pass as the loop does and logs its outcome: "event=batch.failed err={}" for a pass that
// could not run (without a store: "The store is not open."), "event=batch.recovered count={}" when
// it settled rows, nothing otherwise.
void run_launch_recovery_pass(const app::AppHandle& app, const LaunchDeps& deps, uint32_t batch_limit,
                              const AgentLaunchService::RecoveryLog& log);

// "[AGENT_LAUNCH_RECOVERY] event=request.failed request_id={} err={}" and the two batch lines, with
// every value's control characters (and backslashes) escaped, so that no value starts a log line of
// its own.
std::string recovery_request_failed_line(std::string_view request_id, std::string_view error);
std::string recovery_batch_recovered_line(uint64_t count);
std::string recovery_batch_failed_line(std::string_view error);

// Control characters (C0, DEL, C1) as \n, \r, \t or \u{hex}, and "\" as "\\"; other text unchanged.
std::string escape_log_value(std::string_view text);

}  // namespace agent_launch
