// The live state of one agent run, folded from its events (run_fold.h): what the agent has said,
// its timeline, provider ids, usage, terminal status, failure reason, latency marks, and the flags
// that a stop request, the watchdog and finalisation set.
//
// A live run's state is shared by its threads behind a mutex of its own (SharedRunState); every
// reader and writer holds that mutex for its own step only, never while the store is written or an
// event is sent.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include "agents/run_context.h"
#include "common/json.h"
#include "common/poison_mutex.h"

namespace agents {

inline constexpr std::string_view kInitialLastEventType = "run_state_created";

// Latency marks from "trace" events: the latest mark of each trace name, with its "ts", "source"
// and "detail" as they came.
struct LatencyTraceState {
  std::optional<std::string> trace_id;
  common::Json marks = common::Json::object();
};

struct AgentRunState {
  AgentRunState() = default;
  // A fresh state for a run: every optional empty, last_event_at_ms the creation time (0 before
  // the epoch).
  AgentRunState(AgentRunContext context, int64_t created_at_unix_millis);

  std::optional<uint64_t> last_stream_seq;
  AgentRunContext context;
  // The assistant text so far (a final content replaces it) and the node's timeline items
  // (timeline.h); finalisation takes both (finalize.h).
  std::string text;
  common::Json::array_t timeline;
  std::string last_event_type{kInitialLastEventType};
  LatencyTraceState latency_trace;
  std::optional<std::string> terminal_status;
  std::optional<std::string> stop_reason;
  std::optional<std::string> failure_reason;  // trimmed, at most 500 characters
  std::optional<std::string> provider_thread_id;
  std::optional<std::string> provider_turn_id;
  std::optional<std::string> last_provider_item_id;
  std::optional<std::string> final_content;
  std::optional<common::Json> usage;
  common::Json meta = common::Json::object();
  int64_t idle_ms = 0;           // idle time the watchdog has counted; every typed event resets it
  int64_t last_event_at_ms = 0;  // when the last typed event arrived, or the watchdog's last tick
  // Tool calls with a "tool_use" item whose output holds the truncation marker, as far as the
  // forwarding rule has looked: items [0, tool_truncation_scanned) and every delta folded since.
  // A truncated output never takes more output, so an id once here stays.
  mutable std::unordered_set<std::string> truncated_tool_calls;
  mutable size_t tool_truncation_scanned = 0;
  bool cancel_requested = false;
  bool finalized = false;
  bool watchdog_timed_out = false;
  // Standard-error lines in the timeline, and those left out past its bound (run_fold.h).
  uint64_t stderr_timeline_items = 0;
  uint64_t stderr_timeline_bytes = 0;
  uint64_t stderr_left_out = 0;
};

using RunStateCell = common::PoisonMutex<AgentRunState>;
using SharedRunState = std::shared_ptr<RunStateCell>;

SharedRunState make_shared_run_state(AgentRunContext context, int64_t created_at_unix_millis);

}  // namespace agents
