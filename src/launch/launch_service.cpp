// The launch procedure: checks, the claim of the request row, the lease holder's steps and the
// failure marking.
#include "launch/launch_service.h"

#include "common/ids.h"
#include "common/time_format.h"
#include "db/ledger/ledger.h"
#include "db/nodes/nodes.h"
#include "db/workspaces/workspaces.h"
#include "graph/workspace_folders.h"
#include "launch/launch_plan.h"
#include "launch/launch_validation.h"
#include "launch/lease_heartbeat.h"
#include "launch/persisted_nodes.h"
#include "log/logging.h"
#include "process/stop_gate.h"

namespace agent_launch {

using common::Json;

namespace {

std::string already_being_prepared(const std::string& request_id) {
  return "Launch request " + request_id + " is already being prepared. Retry with the same requestId.";
}

StartAgentRunIntent run_intent(const AgentLaunchRequest& request, const LaunchPlan& plan, const Json& execution_data,
                               const std::string& repo_path) {
  StartAgentRunIntent intent;
  intent.run_id = request.run_id;
  intent.assistant_node_id = request.assistant_node_id;
  intent.workspace_id = request.workspace_id;
  intent.repo_path = repo_path;
  intent.parent_commit = request.base_commit;
  intent.agent_type = request.agent_type;
  intent.args = plan.args;
  intent.auth_token = request.auth_token;
  intent.current_user_id = request.current_user_id;
  intent.trace_id = request.trace_id;
  intent.login_profile_id = request.login_profile_id;
  intent.run_context = AgentRunContext{
      .run_id = request.run_id,
      .execution_data = execution_data,
      .git_branch_name = "quillbay/" + request.assistant_node_id,
      .repo_path = repo_path,
      .parent_commit = request.base_commit,
      .author_name = request.agent_name,
      .prompt_fallback = request.user_prompt,
      .auth_user_id = request.current_user_id,
  };
  return intent;
}

}  // namespace

Result<AgentLaunchService> AgentLaunchService::from(app::AppHandle app, LaunchDeps deps) {
  if (!deps.store) return fail("The store is not open.");
  return AgentLaunchService(std::move(app), std::move(deps.store), std::move(deps.seams));
}

Status AgentLaunchService::validate_graph_scope(const AgentLaunchRequest& request) const {
  return store_->read([&](db::ReadTx& tx) { return agent_launch::validate_graph_scope(tx, request); });
}

Result<std::string> AgentLaunchService::effective_prompt(std::string_view id, PromptVariables variables) const {
  return store_->read([&](db::ReadTx& tx) { return agent_launch::effective_prompt(tx, id, variables); });
}

Result<LaunchPlan> AgentLaunchService::build_plan(const AgentLaunchRequest& request) const {
  return store_->read([&](db::ReadTx& tx) { return agent_launch::build_plan(tx, request); });
}

Result<AgentLaunchResponse> AgentLaunchService::launch(const AgentLaunchRequest& incoming) const {
  TRY(validate_request(incoming));
  auto stored_row = TRY(store_->read(
      [&](db::ReadTx& tx) { return db::leases::get_agent_launch_request(tx, incoming.request_id); }));

  AgentLaunchRequest request = incoming;
  std::optional<LaunchPlan> plan;
  if (stored_row) {
    TRY(validate_existing_request_identity(*stored_row, incoming));
    TRY(validate_existing_request_arguments(*stored_row, incoming));
    if (auto answer = TRY(response_from_existing(*stored_row))) return settle_replay(*stored_row, std::move(*answer));
    // Carry the stored launch on: only who asks comes from this call.
    auto [stored, stored_plan] = TRY(decode_durable_record(stored_row->request_json));
    stored.auth_token = incoming.auth_token;
    stored.current_user_id = incoming.current_user_id;
    stored.trace_id = incoming.trace_id;
    request = std::move(stored);
    plan = std::move(stored_plan);
  }

  // A retry with a new requestId of a message already launched gets that launch's answer.
  if (!stored_row)
    if (auto answer = TRY(answer_for_launched_node(request))) return std::move(*answer);

  TRY(validate_request(request));
  // The graph checks and the plan read one snapshot.
  plan = TRY(store_->read([&](db::ReadTx& tx) -> Result<LaunchPlan> {
    TRY(agent_launch::validate_graph_scope(tx, request));
    if (plan) return std::move(*plan);
    return agent_launch::build_plan(tx, request);
  }));

  const std::string owner = common::new_uuid_v4();
  const std::string record_json = common::to_compact(to_json(DurableLaunchRecord{request, plan}));
  const int64_t lease_seconds = seams_.timings.lease_seconds;
  auto claimed = store_->write([&](db::Tx& tx) {
    return db::leases::claim_agent_launch_request(tx, request.request_id, request.workspace_id, request.thread_id,
                                                  request.user_node_id, request.assistant_node_id, request.run_id,
                                                  record_json, owner, lease_seconds);
  });
  if (!claimed) {
    // Another request for the node may have been stored since the look-up above.
    if (auto answer = TRY(answer_for_launched_node(request))) return std::move(*answer);
    return fail(claimed.error());
  }
  auto& claim = *claimed;
  // Another launcher may have stored this requestId between the read above and the claim.
  TRY(validate_existing_request_arguments(claim.row, request));
  if (auto answer = TRY(response_from_existing(claim.row))) return settle_replay(claim.row, std::move(*answer));
  if (!claim.holds_lease) return fail(already_being_prepared(request.request_id));

  Result<AgentLaunchResponse> launched = [&] {
    std::optional<LeaseHeartbeat> heartbeat;
    if (app_)
      heartbeat.emplace(app_->runtime(), store_, request.request_id, owner, lease_seconds,
                        seams_.timings.heartbeat_period);
    return launch_claimed(request, *plan, owner);
  }();  // the heartbeat has ended here, whatever the outcome
  if (launched) return launched;
  // A launch the application's shutdown cut short (its git or check ended by the stop, its run
  // refused) records nothing: the row keeps its status and its lease, the nodes stay "starting",
  // and once the lease has run out the next start's launch recovery takes the request over, as
  // after a crash. A repetition meanwhile is told the launch is still being prepared.
  if (stop_gate::stop_begun()) {
    logging::backend_log("[AGENT_LAUNCH] event=left_for_next_start request_id=" + request.request_id +
                         " err=" + launched.error());
    return launched;
  }

  // The nodes and the row's "failed" together. The launch's own failure stays the answer; a failure
  // to record it is logged beside it.
  const int64_t now = store_->clock().now_unix_millis();
  Status recorded = store_->write([&](db::Tx& tx) -> Status {
    TRY(mark_failed_in(tx, request, launched.error(), now));
    return db::leases::update_agent_launch_request(tx, request.request_id, owner, "failed", launched.error());
  });
  if (!recorded) {
    logging::backend_log("[AGENT_LAUNCH] event=failure_persist_failed request_id=" + request.request_id +
                         " err=" + recorded.error());
    // The row still ends "failed", so that a repetition answers the failure rather than launching again.
    if (Status row = store_->write([&](db::Tx& tx) {
          return db::leases::update_agent_launch_request(tx, request.request_id, owner, "failed", launched.error());
        });
        !row)
      logging::backend_log("[AGENT_LAUNCH] event=request_failed_persist_failed request_id=" + request.request_id +
                           " err=" + row.error());
  }
  return launched;
}

Result<std::optional<AgentLaunchResponse>> AgentLaunchService::answer_for_launched_node(
    const AgentLaunchRequest& request) const {
  auto row = TRY(store_->read([&](db::ReadTx& tx) {
    return db::leases::get_agent_launch_request_for_assistant(tx, request.assistant_node_id);
  }));
  if (!row || row->request_id == request.request_id) return std::optional<AgentLaunchResponse>();
  const std::string refusal = "Assistant node " + request.assistant_node_id + " was already launched by request " +
                              row->request_id + " with different launch parameters.";
  if (row->workspace_id != request.workspace_id || row->thread_id != request.thread_id ||
      row->user_node_id != request.user_node_id)
    return fail(refusal);
  if (!validate_existing_request_arguments(*row, request)) return fail(refusal);
  auto answer = TRY(response_from_existing(*row));
  if (!answer)
    return fail("Assistant node " + request.assistant_node_id + " is already being launched by request " +
                row->request_id + ". Retry with that requestId.");
  return std::optional<AgentLaunchResponse>(TRY(settle_replay(*row, std::move(*answer))));
}

Result<AgentLaunchResponse> AgentLaunchService::launch_claimed(const AgentLaunchRequest& request,
                                                               const LaunchPlan& plan,
                                                               const std::string& owner) const {
  auto nodes = TRY(build_persisted_nodes(request, plan, store_->clock().now_unix_millis()));
  // Both nodes and "starting" together: a reader never sees the row starting without its nodes.
  const std::string user_json = common::to_compact(nodes.user);
  const std::string assistant_json = common::to_compact(nodes.assistant);
  TRY(store_->write([&](db::Tx& tx) -> Status {
    TRY(db::nodes::upsert_local_node(tx, request.user_node_id, request.workspace_id, user_json));
    TRY(db::nodes::upsert_local_node(tx, request.assistant_node_id, request.workspace_id, assistant_json));
    return db::leases::update_agent_launch_request(tx, request.request_id, owner, "starting", std::nullopt);
  }));
  emit_changed(request);

  auto workspace = TRY(store_->read(
      [&](db::ReadTx& tx) { return db::workspaces::get_local_workspace_by_id(tx, request.workspace_id); }));
  if (!workspace) return fail("Workspace " + request.workspace_id + " does not exist.");
  const std::string repo_path = TRY(graph::resolve_trusted_local_workspace_repo_path(
      *store_, request.workspace_id, request.current_user_id, workspace->local_repo_path));

  auto started = TRY(start_run(run_intent(request, plan, nodes.execution_data, repo_path)));

  auto accepted = store_->write([&](db::Tx& tx) {
    return db::leases::update_agent_launch_request(tx, request.request_id, owner, "accepted", std::nullopt);
  });
  if (!accepted) {
    // The lease moved after the run was admitted (a repetition reconciled the row, or the lease ran
    // out and another launcher took it over). The run exists, so this launch succeeded: answer as a
    // replay does rather than marking a running run "failed_spawn".
    auto row = TRY(store_->read(
        [&](db::ReadTx& tx) { return db::leases::get_agent_launch_request(tx, request.request_id); }));
    std::optional<AgentLaunchResponse> answer;
    if (row) answer = TRY(response_from_existing(*row));
    if (!answer) return fail(accepted.error());
    auto settled = TRY(settle_replay(*row, std::move(*answer)));
    emit_changed(request);
    return settled;
  }
  emit_changed(request);
  return response_from_started(request, std::move(started), plan.context, false);
}

Status AgentLaunchService::mark_failed(const AgentLaunchRequest& request, std::string_view message) const {
  const int64_t now = store_->clock().now_unix_millis();
  return store_->write([&](db::Tx& tx) { return mark_failed_in(tx, request, message, now); });
}

Status AgentLaunchService::mark_failed_in(db::Tx& tx, const AgentLaunchRequest& request, std::string_view message,
                                          int64_t now) const {
  if (!TRY(db::nodes::get_local_node_payload(tx, request.user_node_id))) {
    Json payload = request.user_node;
    strip_optimistic_ui_fields(payload);
    if (payload.is_object()) payload["updatedAt"] = common::rfc3339_millis(now);
    TRY(db::nodes::upsert_local_node(tx, request.user_node_id, request.workspace_id, common::to_compact(payload)));
  }
  auto stored = TRY(db::nodes::get_local_node_payload(tx, request.assistant_node_id));
  Json assistant = request.assistant_node;
  if (stored)
    if (auto parsed = common::parse_json(*stored)) assistant = std::move(*parsed);
  Json failed = failed_spawn_payload(std::move(assistant), request.request_id, message, now);
  return db::nodes::upsert_local_node(tx, request.assistant_node_id, request.workspace_id, common::to_compact(failed));
}

void AgentLaunchService::emit_changed(const AgentLaunchRequest& request) const {
  if (!app_) return;
  Json payload = {{"threadId", request.thread_id ? Json(*request.thread_id) : Json(nullptr)},
                  {"workspaceId", request.workspace_id}};
  app_->emit("thread-control:changed", payload);
}

Result<StartAgentRunResponse> AgentLaunchService::start_run(const StartAgentRunIntent& intent) const {
  if (!seams_.start_run) return fail(std::string(kNoRunStarter));
  return seams_.start_run(intent);
}

}  // namespace agent_launch
