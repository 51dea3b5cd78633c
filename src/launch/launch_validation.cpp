/*
 * Refuses a launch whose request contradicts itself or points outside its workspace or thread.
 * validate_request judges the request alone, so launch can run it before reading the store, and it
 * runs it again on the request it will carry out, which may be the stored one.
 * validate_graph_scope then looks up the thread and the referenced nodes in the caller's read
 * transaction, which launch shares with plan building. Both stop at the first failure and write
 * nothing.
 */
#include "launch/launch_validation.h"

#include <array>
#include <vector>

#include "common/provider.h"
#include "common/text_forms.h"
#include "db/nodes/nodes.h"
#include "db/workspaces/threads.h"
#include "git/git_runner.h"
#include "launch/node_payload.h"

namespace agent_launch {

namespace {

// A scope key absent from the payload is accepted; only a present value that differs is refused.
// The thread is compared only when the request names one.
Status check_payload_scope(const AgentLaunchRequest& request, const common::Json& payload, std::string_view which) {
  if (auto workspace = value_string(payload, "workspaceId"); workspace && *workspace != request.workspace_id)
    return fail("The " + std::string(which) + " node belongs to a different workspace.");
  if (request.thread_id)
    if (auto thread = node_thread_id(payload); thread && *thread != *request.thread_id)
      return fail("The " + std::string(which) + " node belongs to a different thread.");
  return {};
}

}  // namespace

Status validate_request(const AgentLaunchRequest& r) {
  const std::array<std::pair<std::string_view, const std::string*>, 9> required = {{
      {"requestId", &r.request_id},
      {"runId", &r.run_id},
      {"workspaceId", &r.workspace_id},
      {"baseCommit", &r.base_commit},
      {"userNodeId", &r.user_node_id},
      {"assistantNodeId", &r.assistant_node_id},
      {"userPrompt", &r.user_prompt},
      {"agentType", &r.agent_type},
      {"currentUserId", &r.current_user_id},
  }};
  // The array's order decides which name is reported: with runId and userPrompt both blank, the
  // answer is "runId is required."
  for (const auto& [name, value] : required)
    if (common::is_blank(*value)) return fail(std::string(name) + " is required.");
  if (!common::parse_provider(r.agent_type))
    return fail("agentType must be codex, claude, or opencode.");
  // The adapters map an unknown mode to their widest access; only the three known modes launch.
  if (r.permission_mode != "full-access" && r.permission_mode != "safe-write" && r.permission_mode != "fully-isolated")
    return fail("permissionMode must be full-access, safe-write, or fully-isolated.");
  TRY(git_workspace::check_path_component(r.run_id, "run id"));
  TRY(git_workspace::check_path_component(r.user_node_id, "user node id"));
  TRY(git_workspace::check_path_component(r.assistant_node_id, "assistant node id"));

  // A payload without an id yields no value, which never equals the request's id, so it is refused
  // too.
  if (value_string(r.user_node, "id") != r.user_node_id || node_id(r.assistant_node) != r.assistant_node_id)
    return fail("Preallocated node payload IDs do not match the launch request.");
  if (value_string(r.user_node, "role") != "user" || value_string(r.assistant_node, "role") != "assistant")
    return fail("Preallocated node payload roles do not match the launch request.");
  // Both sides are optional: a first message has neither and passes, while a parent on one side
  // only is a mismatch.
  if (value_string(r.user_node, "parentId") != r.parent_node_id)
    return fail("The user node parent does not match parentNodeId.");
  if (value_string(r.assistant_node, "parentId") != r.user_node_id)
    return fail("The assistant node must be a child of the preallocated user node.");
  TRY(check_payload_scope(r, r.user_node, "user"));
  TRY(check_payload_scope(r, r.assistant_node, "assistant"));
  return {};
}

// The request's own user and assistant nodes are not looked up, since launch_claimed writes them
// only after this check.
Status validate_graph_scope(db::ReadTx& tx, const AgentLaunchRequest& request) {
  if (request.thread_id) {
    auto thread = TRY(db::workspaces::get_thread_session_by_id(tx, *request.thread_id));
    if (!thread) return fail("Thread " + *request.thread_id + " does not exist.");
    if (thread->workspace_id != request.workspace_id)
      return fail("Thread " + *request.thread_id + " does not belong to workspace " + request.workspace_id + ".");
  }
  // The views point into the request's strings, which outlive the loop.
  std::vector<std::string_view> checked;
  for (const auto* id : {&request.parent_node_id, &request.context_parent_node_id, &request.base_node_id}) {
    // Absent ids are skipped and repeated ones read once: parent "n1", context parent "n1" and
    // base "n2" cost two look-ups.
    if (!*id || std::find(checked.begin(), checked.end(), **id) != checked.end()) continue;
    const std::string& node = **id;
    checked.push_back(node);
    auto stored = TRY(db::nodes::get_local_node_workspace_and_payload(tx, node));
    if (!stored) return fail("Node " + node + " does not exist.");
    if (stored->workspace_id != request.workspace_id)
      return fail("Node " + node + " does not belong to workspace " + request.workspace_id + ".");
    // Parsed even when the request has no thread, so a node with unreadable data stops the launch
    // before a plan is built on it.
    auto payload = common::parse_json(stored->payload);
    if (!payload) return fail("Node " + node + " has invalid persisted data: " + payload.error());
    if (request.thread_id)
      if (auto thread = node_thread_id(*payload); thread && *thread != *request.thread_id)
        return fail("Node " + node + " belongs to a different thread.");
  }
  return {};
}

}  // namespace agent_launch
