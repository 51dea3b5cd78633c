// Steering a running turn: one control line on the adapter child's standard input, which hands the
// text to the provider. The call also bumps the node's user-steer epoch and the registry's activity
// watch (so an orchestrator waiting on the node notices a human stepped in) and records the request
// and its outcome as run events ("user_steer_requested", then "provider_steer_ack" or
// "provider_steer_failed").
//
// The steer is acknowledged once the child's pipe has taken the whole line. A child that has
// stopped reading holds the command for kSteerWriteWait at most; the steer then fails (its line is
// withdrawn unless the child had begun to take it) and the channel stays usable.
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
// stays short).
inline constexpr std::chrono::seconds kSteerWriteWait{2};

// The control line without its line feed: {"content","control_type":"steer","idempotency_key",
// "timestamp","type":"steer_agent_run"}, compact, keys in that order, line breaks escaped.
std::string steer_control_line(std::string_view content, std::string_view idempotency_key, uint64_t timestamp_ms);

// Trims the content ("Steering message cannot be empty." when nothing is left), then, with a
// control channel ("No active agent control channel found for {node}" otherwise, after a
// "provider_steer_failed" event), bumps the epoch and the activity watch, folds and emits
// "user_steer_requested", writes the line and emits the ack, or "provider_steer_failed" with the
// write's error text, which is also the result. deps: the run registry the run is in (must be set)
// and the store its events are journalled in.
Status steer_agent_run_internal(const app::AppHandle& app, const RunDeps& deps, std::string assistant_node_id,
                                std::string content, std::string idempotency_key);

// The front end's steer: forwards to steer_agent_run_internal.
Status steer_agent_run(const app::AppHandle& app, const RunDeps& deps, std::string assistant_node_id,
                       std::string content, std::string idempotency_key);

}  // namespace agents
