// Steering a running turn: one control line on the adapter child's standard input, which hands the
// text to the provider. The call also bumps the node's user-steer epoch and the registry's activity
// watch (so an orchestrator waiting on the node notices a human stepped in) and records the request
// and its outcome as run events ("user_steer_requested", then "provider_steer_ack" or
// "provider_steer_failed").
//
// The answer is what happened: the steer is acknowledged once the child's pipe has taken the whole
// line, and a steer that fails never reaches the child whole (process_stream's write_line_within).
// A child that has stopped reading holds the command for kSteerWriteWait at most; the steers after
// a failed one go as soon as it reads again.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "agents/agent_state.h"
#include "agents/run_deps.h"
#include "app/app_handle.h"
#include "common/result.h"

namespace agents {

inline constexpr std::string_view kEmptySteerMessage = "Steering message cannot be empty.";
inline constexpr std::string_view kNoControlChannelMessage = "No active agent control channel found.";
// How long a steer waits for the child to take its line (the command runs in the dispatch, so this
// stays short), and the error when it did not.
inline constexpr std::chrono::seconds kSteerWriteWait{5};
inline constexpr std::string_view kSteerTimedOutMessage =
    "The agent did not take the steering message within 5 seconds; it was not delivered.";
static_assert(kSteerWriteWait == std::chrono::seconds(5), "the time-out's message names the bound");

// The control line without its line feed: {"content","control_type":"steer","idempotency_key",
// "timestamp","type":"steer_agent_run"}, compact, keys in that order, line breaks escaped.
std::string steer_control_line(std::string_view content, std::string_view idempotency_key, uint64_t timestamp_ms);

// Trims the content ("Steering message cannot be empty." when nothing is left), then, with a
// control channel ("No active agent control channel found for {node}" otherwise, after a
// "provider_steer_failed" event), bumps the epoch and the activity watch, folds and emits
// "user_steer_requested", writes the line and emits the ack, or "provider_steer_failed" with the
// write's error, which is also the result: kSteerTimedOutMessage, or the system's error text
// ("Broken pipe (os error 32)" once the child is gone). deps: the run registry the run is in (must
// be set) and the store its events are journalled in.
Status steer_agent_run_internal(const app::AppHandle& app, const RunDeps& deps, std::string assistant_node_id,
                                std::string content, std::string idempotency_key);

// The front end's steer: forwards to steer_agent_run_internal.
Status steer_agent_run(const app::AppHandle& app, const RunDeps& deps, std::string assistant_node_id,
                       std::string content, std::string idempotency_key);

}  // namespace agents
