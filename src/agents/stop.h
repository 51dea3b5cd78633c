// Stopping runs: a run and every run it controls (directly or through further runs) that still has
// a live adapter child, or is still being set up, is stopped, deepest first. Each live one gets its
// cancel mark first, so its exit is finalised as "cancelled", then its child's process group is
// terminated and the registry is watched until the run's exit handling has released it (which
// includes its finalisation). One being set up gets its set-up cancelled (run_setup.h): its git is
// ended, its agent never spawns, and the registry is watched until its lifecycle has closed it as
// "cancelled" and cleaned it up.
//
// Nothing is written to the store and no event is emitted here: a stop shows through the run's own
// exit and finalisation.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agent_state.h"
#include "common/result.h"

namespace db {
class Store;
}

namespace agents {

// Terminating a child: the process module's stop of its whole group (SIGTERM, up to
// kTerminatePolls × kTerminatePollPause for every member to go, then SIGKILL to what is left,
// members a fast-exiting leader left behind included). Then, when asked to wait, up to
// kReleaseChecks looks at the registry.
inline constexpr int kTerminatePolls = 20;
inline constexpr std::chrono::milliseconds kTerminatePollPause{150};
inline constexpr int kReleaseChecks = 80;
inline constexpr std::chrono::milliseconds kReleaseCheckPause{100};

// Controlling node id -> the ids of the nodes it controls, each list in ascending byte order.
using ControlMap = std::map<std::string, std::vector<std::string>>;

// The ids reachable from root through the control map (root included, each once: cycles end at
// the first repeat and a node keeps the depth of its first visit), deepest first and by id within
// one depth, keeping only the ids in `active`.
std::vector<std::string> descendant_first_stop_order(const std::string& root_id, const ControlMap& control_map,
                                                     const std::set<std::string>& active_ids);

// Sets the node's `cancel_requested`, and `terminal_status` "cancelled" unless one is set already.
// A node without live run state is a success.
Status mark_agent_cancel_requested(AgentState& registry, std::string_view assistant_node_id);

// Terminates the child registered under pid (see the constants above), holding `children` through
// the stop. Fails with "No running process found for pid {pid}" or, with wait_for_release, "Timed
// out waiting for agent {node} to stop cleanly".
Status terminate_agent_child(AgentState& registry, std::string_view assistant_node_id, uint32_t pid,
                             bool wait_for_release);

// Stops one run: a run being set up has its set-up cancelled and is waited for as above; otherwise
// its session's pid ("No agent session found for {node}" without one), its cancel mark, its
// termination with the wait.
Status stop_agent_internal(AgentState& registry, std::string_view assistant_node_id);

// Stops the node and its active descendants; answers the stopped ids in stop order. The store holds
// the nodes and their control edges. Errors: "The local store is not available." (a null store),
// "Agent node {} was not found.", "Agent workspace is not available to the active local user.",
// "No active agent sessions found for {node}", "Failed to stop one or more agent sessions: {node}:
// {error}; ..." (every run of the order is still tried), store errors unchanged.
Result<std::vector<std::string>> stop_agent_with_descendants(db::Store* store, AgentState& registry,
                                                             std::string_view assistant_node_id);

// The front end's stop: the same, the list dropped.
Status stop_agent(db::Store* store, AgentState& registry, std::string_view assistant_node_id);

}  // namespace agents
