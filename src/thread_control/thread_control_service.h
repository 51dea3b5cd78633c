// Thread control: the tools with which a running agent orchestrates other agents ("spawn_thread",
// "send_message", "wait_for_agents", "show_thread", "stop_agent"). The MCP server hands every call
// to ThreadControlService::call with the caller node it has authenticated; call checks that the
// caller is a live agent session of the active local user before any tool runs, and is the only
// way into the tools.
//
// The service holds the store, run registry and seams it is handed (ThreadControlDeps), and keeps
// no state between calls: every check reads the store and the registry afresh. Store work and stops
// run on the blocking pool; a wait that sleeps holds no thread (activity_waiters.h).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agent_state.h"
#include "app/app_handle.h"
#include "common/json.h"
#include "common/pending_completion.h"
#include "common/result.h"
#include "db/store.h"
#include "db/workspaces/records.h"
#include "thread_control/activity_waiters.h"
#include "launch/launch_response.h"
#include "launch/launch_service.h"
#include "thread_control/thread_control_values.h"

namespace thread_control {

inline constexpr std::string_view kNoCallerMessage = "This thread-control tool requires an Quillbay caller node.";
inline constexpr std::string_view kInactiveCallerMessage =
    "The caller is not an active authorized Quillbay agent session.";
inline constexpr std::string_view kWorkspaceUnavailableMessage = "Workspace is not available to the active local user.";
inline constexpr std::string_view kChangedEventName = "thread-control:changed";

// A graph node the active local user may reach: its workspace, its parsed payload and its thread:
// the payload's ("threadId", then "thread_id"), else the one its row keeps (a finished run's
// final payload names none, while the row keeps the thread the node was launched in).
struct AuthorizedNode {
  std::string workspace_id;
  common::Json payload;
  std::optional<std::string> thread_id;
};

// The parts of other subsystems that thread control calls through function objects, so that it
// does not depend on how runs are stopped or watched. The set-up builds them; a missing function
// makes the tool that needs it fail (stop) or do without (the hold).
struct ThreadControlSeams {
  // Stops the assistant node's run and its active descendants, deepest first, and answers the
  // stopped node ids in stop order; fails with the stop's own text (for example "No active agent
  // sessions found for {node}"). Blocks while the children end; called on the blocking pool.
  std::function<Result<std::vector<std::string>>(std::string_view assistant_node_id)> stop_agent_with_descendants;
  // Counts the node's run as active for the run watchdog while the returned object lives; dropping
  // it restarts the node's idle count. Called once when a wait starts, for the waiting caller.
  std::function<std::shared_ptr<void>(std::string_view node_id)> hold_run_activity;
};

inline constexpr std::string_view kNoStopMessage = "Agent runs cannot be stopped: no stop is installed.";

// What thread control uses beside the application handle (its runtime, clock and events): built once
// where the handle is turned into dependencies (the set-up) and handed to each service.
struct ThreadControlDeps {
  std::shared_ptr<db::Store> store;              // null when the application has no store
  std::shared_ptr<agents::AgentState> registry;  // null when it has no run registry
  ThreadControlSeams seams;
  agent_launch::LaunchSeams launch;              // how a message sent into a thread is launched
  std::shared_ptr<ActivityWaiters> waiters;      // the application's one set (start_activity_waiters)
};

// The application's one set of waiters over its run registry: a wake runs on the blocking pool, and
// the application's service stop stops them. Made once, with the other dependencies.
std::shared_ptr<ActivityWaiters> start_activity_waiters(app::AppHandle app,
                                                        std::shared_ptr<agents::AgentState> registry);

// One call in progress. Cancelling it (the MCP request went away) drops the call where it stands:
// a sleeping wait releases its subscription and activity hold, and its completion never runs.
using PendingCall = common::PendingCompletion<Result<common::Json>>;

// {"assistantNodeId", "existing", "initialStatus", "runId", "userNodeId"} of a launch's answer.
common::Json launch_response_json(const agent_launch::AgentLaunchResponse& response);

class ThreadControlService {
 public:
  // deps holds a store, a run registry and waiters.
  ThreadControlService(app::AppHandle app, ThreadControlDeps deps);
  // Over the dependencies handed over. Fails with "The store is not open." or "The run registry is
  // not available." when they lack one.
  static Result<ThreadControlService> from(app::AppHandle app, ThreadControlDeps deps);

  // ---- The one entry ----------------------------------------------------------------------------
  // Runs the tool on the blocking pool and answers through done (once, unless cancelled first):
  //   a missing or blank caller: kNoCallerMessage (before the tool name is read);
  //   the caller must pass authorized_node (its texts) and hold a live session that is not
  //   stopping, else kInactiveCallerMessage;
  //   arguments that are not an object read as {};
  //   another tool name: "Unsupported thread-control tool: {name}".
  // request_id is the JSON-RPC id as text; with the caller it keys repeated calls.
  std::shared_ptr<PendingCall> call(std::string request_id, std::optional<std::string> caller_node_id,
                                    common::Json arguments, std::string tool_name, PendingCall::Done done) const;
  // The key of a repeated call: caller node id, U+001F, request id. "send_message" launches under
  // it; "spawn_thread" stores it on the thread link it makes.
  static std::string caller_request_key(std::string_view caller_node_id, std::string_view request_id);

  // call, waiting for its answer (the harness and tests).
  Result<common::Json> call_and_wait(std::string request_id, std::optional<std::string> caller_node_id,
                                     common::Json arguments, std::string tool_name) const;

  // ---- Access checks ----------------------------------------------------------------------------
  // The workspace of the local user or of nobody, not deleted; else kWorkspaceUnavailableMessage.
  Result<db::LocalWorkspaceRow> authorized_workspace(std::string_view workspace_id) const;
  // "Node {} does not exist.", the workspace's text, "Node {} has invalid persisted data: {}".
  Result<AuthorizedNode> authorized_node(std::string_view node_id) const;
  // "Thread {} does not exist." or the workspace's text.
  Result<db::ThreadSessionPayload> authorized_thread(std::string_view thread_id) const;
  // With a parent: the parent's thread ("thread_id conflicts with the thread inferred from
  // parent_node_id." when the argument names another), and the parent's workspace must be the
  // thread's ("parent_node_id must belong to the target thread."). Without one (or a parent
  // without a thread): "thread_id", else the caller's thread, else "Could not infer a thread. Pass
  // thread_id explicitly.".
  Result<db::ThreadSessionPayload> resolve_target_thread(const AuthorizedNode& caller, const common::Json& arguments,
                                                         const AuthorizedNode* parent) const;
  // An assistant node whose run status is exactly "completed" ("parent_node_id must be a completed
  // assistant node.") and that sits in a thread, its payload's or its row's ("parent_node_id is
  // not attached to a persisted thread.").
  Result<AuthorizedNode> completed_assistant_node(std::string_view node_id) const;
  // Passes only when target is an assistant node ("assistant_node_id must identify an assistant
  // node.") whose listed controller is the caller itself ("Agent {target} was not created by
  // caller {caller}."); the controller's controller does not pass.
  Status ensure_directly_controlled(std::string_view caller_node_id, std::string_view target_node_id) const;
  // The thread that an earlier spawn with this delegation request id created in the workspace:
  // {"baseCommitSha", "created": false, "existing": true, "parentNodeId", "parentThreadId",
  // "threadId", "title"}; none when no link node names a live thread of the workspace.
  Result<std::optional<common::Json>> find_thread_by_request(std::string_view workspace_id,
                                                             std::string_view request_id) const;

  // ---- Status, notices, writes ------------------------------------------------------------------
  // running: a live child in the registry. status: "running"; else the ledger's terminal status,
  // else its status; else the payload's "status"; else "unknown". failure reason: the ledger's,
  // else execution_data's failure_reason, setup_error, stop_reason, meta.failure_reason,
  // meta.provider_error_message.
  Result<RunStatus> run_status(std::string_view assistant_node_id) const;
  // "thread-control:changed" {"threadId" (or null), "workspaceId"}; never fails.
  void emit_changed(std::string_view workspace_id, const std::optional<std::string>& thread_id) const;
  // Writes the node under its trimmed "id" ("Node payload is missing id." without one).
  Status persist_node(std::string_view workspace_id, const common::Json& payload) const;

  const std::shared_ptr<db::Store>& store() const { return store_; }
  const std::shared_ptr<agents::AgentState>& agent_state() const { return registry_; }
  const app::AppHandle& app() const { return app_; }

 private:
  friend class WaitForAgents;

  // The tool, once the caller passed; runs on a blocking thread and finishes pending.
  void dispatch(const std::string& request_id, const std::string& caller_node_id, const AuthorizedNode& caller,
                const common::Json& arguments, const std::string& tool_name,
                const std::shared_ptr<PendingCall>& pending) const;

  // The tools.
  void wait_for_agents(const std::string& caller_node_id, const common::Json& arguments,
                       const std::shared_ptr<PendingCall>& pending) const;
  Result<common::Json> show_thread(const AuthorizedNode& caller, const common::Json& arguments) const;
  Result<common::Json> stop_agent(const std::string& caller_node_id, const common::Json& arguments) const;
  Result<common::Json> spawn_thread(const std::string& caller_node_id, const AuthorizedNode& caller,
                                    const common::Json& arguments, const std::string& request_id) const;
  Result<common::Json> send_message(const std::string& caller_node_id, const AuthorizedNode& caller,
                                    const common::Json& arguments, const std::string& request_id) const;
  // Builds the request and its two nodes for a message the caller sends into a thread, and runs the
  // durable launch.
  struct MessageLaunch;
  Result<agent_launch::AgentLaunchResponse> launch_message(const MessageLaunch& message) const;

  // find_thread_by_request's answer with the link's "delegation_arguments_digest" (none for links
  // stored without one).
  struct DelegationFound {
    common::Json answer;
    std::optional<std::string> arguments_digest;
  };
  Result<std::optional<DelegationFound>> find_delegation(std::string_view workspace_id,
                                                         std::string_view request_id) const;

  // run_status with the node's payload already at hand (the thread view), or read here.
  Result<RunStatus> run_status_from(std::string_view assistant_node_id, const common::Json* payload) const;
  Result<std::string> local_user_id() const;

  app::AppHandle app_;
  std::shared_ptr<db::Store> store_;
  std::shared_ptr<agents::AgentState> registry_;
  ThreadControlSeams seams_;
  agent_launch::LaunchSeams launch_seams_;
  std::shared_ptr<ActivityWaiters> waiters_;
};

}  // namespace thread_control
