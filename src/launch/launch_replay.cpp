// Answers to a repeated requestId built from what is stored: the run ledger, or the row alone.
#include "db/ledger/ledger.h"
#include "launch/launch_service.h"

namespace agent_launch {

// A stored plan gives the context exactly as the launch decided it. Only a row without a plan has
// it worked out again from its request, which can fail, and that error reaches the caller in place
// of an answer.
Result<AgentLaunchContext> AgentLaunchService::stored_context(const db::AgentLaunchRequestRow& row) const {
  auto [request, plan] = TRY(decode_durable_record(row.request_json));
  if (plan) return std::move(plan->context);
  return TRY(build_plan(request)).context;
}

// Has three outcomes: an answer when the ledger holds a run for the row's assistant node, an error
// when there is no run and the row failed, and an empty value otherwise, which tells
// resume_existing to go on to the lease check.
Result<std::optional<AgentLaunchResponse>> AgentLaunchService::response_from_existing(
    const db::AgentLaunchRequestRow& row) const {
  auto run = TRY(store_->read(
      [&](db::ReadTx& tx) { return db::ledger::get_agent_run_ledger_by_assistant(tx, row.assistant_node_id); }));
  if (!run) {
    if (row.status != "failed") return std::optional<AgentLaunchResponse>();
    if (row.failure_reason && !row.failure_reason->empty()) return fail(*row.failure_reason);
    return fail("The existing launch request failed.");
  }
  AgentLaunchResponse answer;
  answer.run_id = run->run_id;
  answer.user_node_id = row.user_node_id;
  answer.assistant_node_id = row.assistant_node_id;
  answer.worktree_path = run->worktree_path;
  answer.branch_name = run->branch_name;
  answer.pid = run->pid;
  // The terminal status takes precedence, so a finished run is reported by how it ended.
  answer.initial_status = run->terminal_status ? *run->terminal_status : run->status;
  answer.existing = true;
  answer.launch_context = TRY(stored_context(row));
  return std::optional<AgentLaunchResponse>(std::move(answer));
}

// Uses the row alone, so worktree, branch and pid keep their defaults and the status is the
// request's, not a run's.
Result<AgentLaunchResponse> AgentLaunchService::existing_snapshot(const db::AgentLaunchRequestRow& row) const {
  AgentLaunchResponse answer;
  answer.run_id = row.run_id;
  answer.user_node_id = row.user_node_id;
  answer.assistant_node_id = row.assistant_node_id;
  answer.initial_status = row.status;
  answer.existing = true;
  answer.launch_context = TRY(stored_context(row));
  return answer;
}

Result<AgentLaunchResponse> AgentLaunchService::settle_replay(const db::AgentLaunchRequestRow& row,
                                                              AgentLaunchResponse answer) const {
  // The row is reconciled before the answer is released; if the write fails, the caller gets that
  // error instead.
  TRY(store_->write(
      [&](db::Tx& tx) { return db::leases::reconcile_agent_launch_request_accepted(tx, row.request_id); }));
  return answer;
}

}  // namespace agent_launch
