/*
 * Stops an agent run together with the runs it controls, deepest first. The entry point finds the
 * node's workspace and checks that the local user may act on it, then builds the control tree,
 * keeps the nodes that are live or being set up, marks them cancelled and stops them one at a
 * time. Marking comes before killing, because the first terminal status set on a run is the one
 * that stays. Each single stop either cancels a set-up or ends a process group, then waits for the
 * registry to let go of the node.
 */
#include "agents/stop.h"

#include <algorithm>
#include <functional>
#include <set>
#include <thread>
#include <tuple>

#include "common/json.h"
#include "common/str_cat.h"
#include "db/ledger/run_state.h"
#include "db/nodes/nodes.h"
#include "db/settings/settings.h"
#include "db/store.h"
#include "db/workspaces/workspaces.h"
#include "process/child_groups.h"

namespace agents {

using common::cat;

using common::Json;

namespace {

// Walks depth first and records a node at the depth where it is first reached; seen also ends
// cycles. If r controls a and b, and a controls b, then b is met through a at depth 2 and skipped
// when r's own list comes to it.
void visit(const std::string& id, size_t depth, const ControlMap& control_map, std::set<std::string>& seen,
           std::vector<std::pair<size_t, std::string>>& records) {
  if (!seen.insert(id).second) return;
  records.emplace_back(depth, id);
  auto controlled = control_map.find(id);
  if (controlled == control_map.end()) return;
  for (const auto& child : controlled->second) visit(child, depth + 1, control_map, seen, records);
}

// The payload's workspace id: "workspaceId" when present, else "workspace_id"; a JSON string only.
std::optional<std::string> payload_workspace_id(const std::optional<std::string>& payload) {
  if (!payload) return std::nullopt;
  auto parsed = common::parse_json(*payload);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto it = parsed->find("workspaceId");
  // The second key is tried just when the first is absent: a "workspaceId" of null gives no id,
  // even beside a valid "workspace_id".
  if (it == parsed->end()) it = parsed->find("workspace_id");
  if (it == parsed->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Looks up to kReleaseChecks times whether the registry still holds the node's run (held).
Status wait_until_released(std::string_view assistant_node_id, const std::function<Result<bool>()>& held) {
  for (int check = 0; check < kReleaseChecks; ++check) {
    // An error from the lookup ends the wait at once and is returned in place of the time-out.
    if (!TRY(held())) return {};
    std::this_thread::sleep_for(kReleaseCheckPause);
  }
  return std::unexpected(cat("Timed out waiting for agent ", assistant_node_id, " to stop cleanly"));
}

// Turns the edges round, from controller to the nodes it controls. The lists are sorted because
// the depth a node gets depends on the order of the walk, and the stop order should not vary with
// the order of the edges.
ControlMap control_map_from(const std::vector<db::LocalAgentControlEdge>& edges) {
  ControlMap map;
  for (const auto& edge : edges) map[edge.controlled_by_node_id].push_back(edge.node_id);
  for (auto& [_, list] : map) std::sort(list.begin(), list.end());
  return map;
}

}  // namespace

std::vector<std::string> descendant_first_stop_order(const std::string& root_id, const ControlMap& control_map,
                                                     const std::set<std::string>& active_ids) {
  std::set<std::string> seen;
  std::vector<std::pair<size_t, std::string>> records;
  visit(root_id, 0, control_map, seen, records);
  std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second < b.second;
  });
  std::vector<std::string> order;
  // Filtered after the walk, so an idle node still leads to active ones below it: with r over a
  // over b and a idle, the order is b, r.
  for (auto& [_, id] : records)
    if (active_ids.contains(id)) order.push_back(std::move(id));
  return order;
}

// Safe to repeat, and a run without state counts as success. A status that is already set is kept,
// so a run that finished before the stop does not turn into a cancelled one.
Status mark_agent_cancel_requested(AgentState& registry, std::string_view assistant_node_id) {
  SharedRunState run = TRY(registry.run_state(assistant_node_id));
  if (!run) return {};
  auto state = TRY(run->lock());
  state->cancel_requested = true;
  if (!state->terminal_status) state->terminal_status = std::string(db::to_text(db::RunStatus::cancelled));
  return {};
}

Status terminate_agent_child(AgentState& registry, std::string_view assistant_node_id, uint32_t pid,
                             bool wait_for_release) {
  {
    // The child is looked up by node and pid together. The block ends before the wait below, so
    // this handle is not held while the registry is polled.
    const ChildHandle child = TRY(registry.child(assistant_node_id, pid));
    if (!child) return std::unexpected(cat("No running process found for pid ", pid));
    // The whole group, whatever state its leader is in: a grandchild that ignored TERM must not
    // outlive its run, also when the leader went within the grace.
    (void)child_groups::stop_process_group(static_cast<pid_t>(pid), kTerminatePolls * kTerminatePollPause);
    // Reap: the process module's watcher collects the leader; wait for it to have done so.
    (void)child->wait();
  }
  // Without the wait, the caller returns once the child is reaped, when the registry may still
  // list the session.
  if (!wait_for_release) return {};
  return wait_until_released(assistant_node_id, [&]() -> Result<bool> {
    return TRY(registry.session_pid(assistant_node_id)).has_value();
  });
}

Status stop_agent_internal(AgentState& registry, std::string_view assistant_node_id) {
  // A run still being set up has no child: its set-up is cancelled (its git ended, its agent never
  // spawned) and its lifecycle closes it. One whose agent is spawned by now is stopped as live.
  if (const SharedRunSetup setup = TRY(registry.setup(assistant_node_id)))
    if (setup->cancel() == RunSetup::CancelOutcome::cancelled)
      return wait_until_released(assistant_node_id, [&]() -> Result<bool> {
        return TRY(registry.setup(assistant_node_id)) != nullptr;
      });
  const std::optional<uint32_t> pid = TRY(registry.session_pid(assistant_node_id));
  if (!pid) return std::unexpected(cat("No agent session found for ", assistant_node_id));
  // The mark must precede the kill, so that the cancelled status is in place when the child's exit
  // is noticed.
  TRY(mark_agent_cancel_requested(registry, assistant_node_id));
  return terminate_agent_child(registry, assistant_node_id, *pid, true);
}

Result<std::vector<std::string>> stop_agent_with_descendants(db::Store* store, AgentState& registry,
                                                             std::string_view assistant_node_id) {
  const std::string node(assistant_node_id);
  if (!store) return std::unexpected(std::string("The local store is not available."));

  auto payload = TRY(store->read([&](db::ReadTx& tx) { return db::nodes::get_local_node_payload(tx, node); }));
  auto workspace_id = payload_workspace_id(payload);
  // A missing node, an unreadable payload and a payload without a workspace id end in this same
  // answer.
  if (!workspace_id) return std::unexpected(cat("Agent node ", node, " was not found."));

  // Identity and workspace are read in one transaction, so the workspace is checked for the very
  // user found here. A deleted workspace counts as unavailable.
  auto user_and_workspace = TRY(store->write([&](db::Tx& tx) -> Result<std::pair<std::string, bool>> {
    auto identity = TRY(db::settings::get_local_identity(tx));
    auto workspace = TRY(db::workspaces::get_local_workspace_for_user(tx, *workspace_id, identity.local_user_id));
    return std::pair{identity.local_user_id, workspace && !workspace->deleted_at};
  }));
  if (!user_and_workspace.second)
    return std::unexpected(std::string("Agent workspace is not available to the active local user."));

  // Set before the tree is read, so a run that ends during those lookups already carries the
  // request. The mark stays if a later step fails.
  TRY(mark_agent_cancel_requested(registry, node));

  auto edges = TRY(store->read([&](db::ReadTx& tx) {
    return db::nodes::list_local_agent_control_edges_for_user(tx, user_and_workspace.first);
  }));
  // Runs in set-up have no pid but can be stopped too; the set merges a node found in both lists.
  std::set<std::string> active;
  for (const auto& [id, _] : TRY(registry.session_pids())) active.insert(id);
  for (std::string& id : TRY(registry.setup_nodes())) active.insert(std::move(id));
  auto order = descendant_first_stop_order(node, control_map_from(edges), active);
  if (order.empty()) return std::unexpected("No active agent sessions found for " + node);

  // Each stop can take a while, so the whole list is marked first: a run that ends while others
  // are being stopped is already marked cancelled.
  for (const auto& id : order) TRY(mark_agent_cancel_requested(registry, id));

  std::vector<std::string> errors;
  // One failure does not end the loop, and the nodes after it are still tried. The error then
  // names the failed ones, as in "a: x; b: y", and the list of stopped nodes is not returned.
  for (const auto& id : order)
    if (Status stopped = stop_agent_internal(registry, id); !stopped) errors.push_back(id + ": " + stopped.error());
  if (errors.empty()) return order;
  std::string joined;
  for (const auto& e : errors) joined += (joined.empty() ? "" : "; ") + e;
  return std::unexpected("Failed to stop one or more agent sessions: " + joined);
}

Status stop_agent(db::Store* store, AgentState& registry, std::string_view assistant_node_id) {
  TRY(stop_agent_with_descendants(store, registry, assistant_node_id));
  return {};
}

}  // namespace agents
