/*
 * Joins the registry's process id with the stored ledger row; running follows from the pid alone,
 * so it can disagree with the status the row holds at that moment.
 */
#include "agents/run_state_query.h"

#include "db/ledger/ledger.h"

namespace agents {

Result<AgentRunStateResponse> get_agent_run_state(db::Store& store, AgentState& state,
                                                  std::string_view assistant_node_id) {
  AgentRunStateResponse response;
  response.pid = TRY(state.session_pid(assistant_node_id));
  response.running = response.pid.has_value();
  response.ledger = TRY(store.read(
      [&](db::ReadTx& tx) { return db::ledger::get_agent_run_ledger_by_assistant(tx, assistant_node_id); }));
  return response;
}

}  // namespace agents
