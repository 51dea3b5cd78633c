// The durable, idempotent launch of one message. A launch's requestId keys one launch-request row
// that holds the request and its plan, a lease naming the launcher working on it, and a status
// ("preparing" → "starting" → "accepted", or "failed"). Repeating a requestId answers from that
// row: the run that was started ("existing": true), the stored failure, "already being prepared"
// while another launcher holds a live lease, or, once that lease has run out, a take-over that
// runs the stored request and plan. Three callers use it: the page's "launch_agent_message",
// launch recovery after a restart, and thread control.
//
// Each step's writes share one transaction (the claim; both nodes with "starting"; "accepted"; or
// the failure's nodes with "failed"), and none is open while the launch waits for anything else
// (the run start, git, the heartbeat).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_handle.h"
#include "common/result.h"
#include "db/leases/leases.h"
#include "db/store.h"
#include "launch/built_in_prompts.h"
#include "launch/launch_records.h"
#include "launch/launch_request.h"
#include "launch/launch_response.h"
#include "launch/run_start.h"

namespace agent_launch {

inline constexpr std::string_view kNoRunStarter = "Agent runs cannot be started: no run starter is installed.";

struct LaunchTimings {
  int64_t lease_seconds = 120;                        // counted on the store's clock
  std::chrono::milliseconds heartbeat_period{40'000};  // real time between renewals
};

// The launch's outside parts. The application registers one as managed state, which the set-up and
// the page's command hand over; without it a launch uses the defaults (no starter: every start fails with kNoRunStarter; no MCP token).
struct LaunchSeams {
  RunStarter start_run;
  // The process-wide MCP token that recovery relaunches with; none reads as "".
  std::function<Result<std::optional<std::string>>()> current_mcp_auth_token;
  LaunchTimings timings;
};

// What a launch uses beside the application handle: the store and the outside parts. Built once
// where the handle is turned into dependencies (the set-up) and handed down.
struct LaunchDeps {
  std::shared_ptr<db::Store> store;  // null when the application has no store
  LaunchSeams seams;
};

class AgentLaunchService {
 public:
  // Validation and plans only: launch() then starts no heartbeat and emits nothing.
  explicit AgentLaunchService(std::shared_ptr<db::Store> store) : store_(std::move(store)) {}
  AgentLaunchService(app::AppHandle app, std::shared_ptr<db::Store> store, LaunchSeams seams)
      : store_(std::move(store)), app_(std::move(app)), seams_(std::move(seams)) {}
  // Over the store and seams handed over. Fails with "The store is not open." without a store.
  static Result<AgentLaunchService> from(app::AppHandle app, LaunchDeps deps);

  // ---- Reading the graph and the prompts -------------------------------------------------------
  Status validate_graph_scope(const AgentLaunchRequest& request) const;
  Result<std::string> effective_prompt(std::string_view id, PromptVariables variables = {}) const;
  Result<LaunchPlan> build_plan(const AgentLaunchRequest& request) const;

  // ---- The launch --------------------------------------------------------------------------------
  // Validates, answers a repeated requestId from its row, claims the row, writes both nodes, starts
  // the run and marks the row "accepted" ("thread-control:changed" after "starting" and after
  // "accepted"). Failures before the claim write nothing; after it, the assistant node is marked
  // "failed_spawn" and the row "failed" with the message, and no event is emitted; but a failure
  // once the application is shutting down writes nothing (the row and its lease are left for the
  // next start's launch recovery, logged "event=left_for_next_start"). Texts of its own:
  //   "Launch request {} was already used with different launch parameters."  (identity or
  //       arguments digest differ from the stored request's)
  //   "Launch request {} is already being prepared. Retry with the same requestId."
  //   "Launch request {} is no longer owned by this launcher."
  //   "Workspace {} does not exist."
  //   "The existing launch request failed."  (a failed row without a reason)
  // A new requestId for an assistant node that another request already launched is answered from
  // that request as a repeated requestId is, when the nodes, workspace, thread and launch arguments
  // match; otherwise:
  //   "Assistant node {} was already launched by request {} with different launch parameters."
  //   "Assistant node {} is already being launched by request {}. Retry with that requestId."
  Result<AgentLaunchResponse> launch(const AgentLaunchRequest& request) const;
  // The answer for a node that already has another request's launch: none when it has none.
  Result<std::optional<AgentLaunchResponse>> answer_for_launched_node(const AgentLaunchRequest& request) const;
  // Steps of the lease holder: nodes, "starting", trusted repository path, run start, "accepted".
  Result<AgentLaunchResponse> launch_claimed(const AgentLaunchRequest& request, const LaunchPlan& plan,
                                             const std::string& owner) const;
  // Writes the user node from the request when it is missing (an existing one is kept), then the
  // assistant node as "failed_spawn" with the message (persisted_nodes.h).
  Status mark_failed(const AgentLaunchRequest& request, std::string_view message) const;
  // "thread-control:changed" {"threadId": T or null, "workspaceId": W}.
  void emit_changed(const AgentLaunchRequest& request) const;

  // ---- Answers from a stored row -----------------------------------------------------------------
  // From the run ledger when the row's assistant node has a run ("existing": true, initialStatus the
  // terminal status else the status); the stored failure (else "The existing launch request
  // failed.") for a "failed" row without a run; none otherwise. Writes nothing.
  Result<std::optional<AgentLaunchResponse>> response_from_existing(const db::AgentLaunchRequestRow& row) const;
  // From the row alone: its ids and status, no worktree, branch or pid.
  Result<AgentLaunchResponse> existing_snapshot(const db::AgentLaunchRequestRow& row) const;

  // ---- Recovery ----------------------------------------------------------------------------------
  // Receives each "[AGENT_LAUNCH_RECOVERY] ..." line.
  using RecoveryLog = std::function<void(std::string_view line)>;
  // One pass over at most limit expired rows, oldest update first; answers how many were settled.
  // Each row that ends in a message logs "event=request.failed request_id={} err={}".
  Result<uint64_t> recover_expired(uint32_t limit, const RecoveryLog& log) const;
  // One row: none when it has disappeared; "Launch request {} belongs to a different thread." when
  // its workspace (or, when given, its thread) differs; the run's answer (row marked "accepted");
  // the snapshot while another launcher's lease is live; otherwise the launch of the stored request
  // with this token, user and trace id.
  Result<std::optional<AgentLaunchResponse>> resume_existing(std::string_view request_id,
                                                             std::string_view workspace_id,
                                                             const std::optional<std::string>& thread_id,
                                                             std::string auth_token, std::string user_id,
                                                             std::optional<std::string> trace_id) const;

  const LaunchSeams& seams() const { return seams_; }

 private:
  // The plan's context for a stored row: the stored plan's, else a plan built again from the stored
  // request.
  Result<AgentLaunchContext> stored_context(const db::AgentLaunchRequestRow& row) const;
  // The answer of a replay once it is known to exist: the row is reconciled to "accepted".
  Result<AgentLaunchResponse> settle_replay(const db::AgentLaunchRequestRow& row, AgentLaunchResponse answer) const;
  Result<StartAgentRunResponse> start_run(const StartAgentRunIntent& intent) const;
  // mark_failed's writes inside the caller's transaction, at `now`.
  Status mark_failed_in(db::Tx& tx, const AgentLaunchRequest& request, std::string_view message, int64_t now) const;

  std::shared_ptr<db::Store> store_;
  std::optional<app::AppHandle> app_;
  LaunchSeams seams_;
};

}  // namespace agent_launch
