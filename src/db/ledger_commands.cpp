/*
 * Registers two read-only commands that fetch the store from the call's state, read the arguments
 * and answer with JSON. A failure at any step becomes the reply's error.
 */
#include "db/ledger_commands.h"

#include "db/telemetry_db.h"

namespace db {

using command_registry::Call;
using command_registry::Mode;
using command_registry::OrderedJson;
using command_registry::Reply;

void register_ledger_commands(command_registry::CommandTable& table) {
  table.add("get_agent_run_ledger", Mode::sync, [](Call& call) -> Reply {
    auto telemetry = TRY(call.state<TelemetryDb>("telemetry"));
    auto assistant_node_id = TRY(call.arg<std::string>("assistantNodeId"));
    auto row = TRY(telemetry->get_agent_run_ledger_by_assistant(assistant_node_id));
    // A node without a run is a normal answer, null, not an error.
    return row ? to_ordered_json(*row) : OrderedJson(nullptr);
  });
  table.add("replay_agent_run_events", Mode::sync, [](Call& call) -> Reply {
    auto telemetry = TRY(call.state<TelemetryDb>("telemetry"));
    auto run_id = TRY(call.arg<std::string>("runId"));
    auto after_seq = TRY(call.optional_arg<int64_t>("afterSeq"));
    // Journal numbers start at 1, so a missing afterSeq, taken as 0, replays everything; 5 starts
    // at event 6.
    auto events = TRY(telemetry->list_agent_run_events_after(run_id, after_seq.value_or(0)));
    OrderedJson list = OrderedJson::array();
    for (const auto& event : events) list.push_back(to_ordered_json(event));
    return list;
  });
}

}  // namespace db
