// "get_agent_run_state": a node's run-ledger row beside whether its adapter child is running.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "agents/agent_state.h"
#include "common/json.h"
#include "common/json_fields.h"
#include "common/result.h"
#include "db/ledger/records.h"
#include "db/store.h"

namespace agents {

struct AgentRunStateResponse {
  std::optional<db::AgentRunLedgerRow> ledger;
  bool running = false;
  std::optional<uint32_t> pid;
};
// {"ledger": row or null, "running", "pid": number or null}, camelCase as the page reads it.
constexpr auto describe(json_read::Tag<AgentRunStateResponse>) {
  using json_fields::field;
  using R = AgentRunStateResponse;
  return json_fields::record<R>({.name = "AgentRunStateResponse", .module_path = "db"}, field<"ledger">(&R::ledger),
                                field<"running">(&R::running), field<"pid">(&R::pid));
}
using json_fields::writer::to_json;

// The process id and the row are read separately, not under one lock. An unknown node is no error
// (no ledger, not running, no pid); a store failure fails with its text.
Result<AgentRunStateResponse> get_agent_run_state(db::Store& store, AgentState& state,
                                                  std::string_view assistant_node_id);

}  // namespace agents
