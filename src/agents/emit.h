// Every event of an agent run leaves the process here: its tool output is bounded, it is appended
// to the run's journal under the next sequence number, the assistant node's runtime activity is
// kept up to date (at most once a minute per node, terminal events and "finalize_ack" at once), it
// is sent to the page as "agent:event" {"event", "nodeId"}, and events that can end or change a run
// bump the registry's activity watch.
//
// Emission never fails towards its caller: a missing ledger row or a failed read means the event is
// not journalled but still sent; a failed journal append or activity write is logged and the event
// still goes to the page. No registry lock is held while the store is written or the event sent.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "agents/run_deps.h"
#include "agents/run_state.h"
#include "app/app_handle.h"
#include "common/json.h"
#include "common/result.h"
#include "db/tx.h"

namespace agents {

inline constexpr std::string_view kAgentEventName = "agent:event";

// Emits a copy of event for the assistant node; event itself is not changed. Uses the application's
// managed store and run registry (either may be missing: no journal, no watch) and its clock.
void emit_agent_event(const app::AppHandle& app, std::string_view assistant_node_id, const common::Json& event);
// The same with the store and run registry the caller was handed (a run's supervision holds them
// from its start) instead of the handle's managed ones; the handle gives the clock and the sink.
void emit_agent_event(const app::AppHandle& app, const RunDeps& deps, std::string_view assistant_node_id,
                      const common::Json& event);

// A write that belongs with an event's journal row (the raw line the event was read from): it runs
// inside the journal append's transaction, so the pair costs one commit. Its failure is ignored and
// never costs the event its row; without a store transaction for the event it is written alone.
using JournalCompanion = std::function<Status(db::Tx&)>;
void emit_agent_event_with(const app::AppHandle& app, std::string_view assistant_node_id, const common::Json& event,
                           const JournalCompanion& companion);
void emit_agent_event_with(const app::AppHandle& app, const RunDeps& deps, std::string_view assistant_node_id,
                           const common::Json& event, const JournalCompanion& companion);

// One event of a run's burst, with its companion write.
struct EventToEmit {
  common::Json event;
  JournalCompanion companion;
};
// A run's consecutive events as emit_agent_event_with emits them one by one, in order, but with
// all their journal rows and companions in one transaction. When that transaction fails, each
// event is emitted on its own instead.
//
// A set burst_companion does the writes of every event's companion, in order, at once (in one
// savepoint, not one per event); the events' own companions then run only where it fails (each in
// a savepoint of its own, as they would alone) or the events go out one by one.
void emit_agent_events_with(const app::AppHandle& app, std::string_view assistant_node_id,
                            std::vector<EventToEmit> events, const JournalCompanion& burst_companion = {});
void emit_agent_events_with(const app::AppHandle& app, const RunDeps& deps, std::string_view assistant_node_id,
                            std::vector<EventToEmit> events, const JournalCompanion& burst_companion = {});

// For events made outside the run's own threads (an artifact tool, a stop from another agent):
// folds the event into the node's live run state, then emits it; without a live state it is only
// emitted. A tool-output delta that should_forward_tool_output_event refuses is dropped whole.
void apply_and_emit_agent_event(const app::AppHandle& app, std::string_view assistant_node_id,
                                const common::Json& event);
// The same with the store and run registry the caller was handed.
void apply_and_emit_agent_event(const app::AppHandle& app, const RunDeps& deps, std::string_view assistant_node_id,
                                const common::Json& event);

// False only for a "tool_output_delta" whose tool call's output in the timeline is already
// truncated (holds the truncation marker): further output of that call is dropped.
bool should_forward_tool_output_event(const AgentRunState& state, const common::Json& event);

// Whether an event of this type bumps the activity watch: "exit", "stop", "finalize_ack",
// "provider_stop", "agent:lifecycle", "controller_stop_requested".
bool wakes_activity_watch(std::string_view type);

}  // namespace agents
