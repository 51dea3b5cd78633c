/*
 * Registers the commands that start agent runs and report on them: the ledger row, the run state,
 * resource usage and the journal's events. The reading handlers run as sync commands against the
 * store, the in-memory registry or both, and turn the records into JSON. Starting a run is the
 * async one and moves its work to the blocking pool.
 */
#include "commands/glue.h"

#include "agents/agent_state.h"
#include "agents/resource_usage.h"
#include "agents/run_state_query.h"
#include "agents/start_run.h"
#include "app/async_runtime.h"
#include "db/journal/journal.h"
#include "db/ledger/ledger.h"
#include "db/store.h"

namespace page_commands {


void register_agents_commands(command_registry::CommandTable& table) {
  table.add(command("get_agent_run_ledger", Mode::sync)
                .arg<std::string>("assistant_node_id")
                .returns<std::optional<db::AgentRunLedgerRow>>(),
            [](Call& call, std::string assistant_node_id) -> Reply {
              auto store = TRY(call.state<db::Store>("telemetry"));
              // The lambda may capture by reference because read hands back its result here,
              // within the handler. The row leaves the transaction as a value and becomes JSON
              // only afterwards.
              auto row = TRY(store->read([&](db::ReadTx& tx) {
                return db::ledger::get_agent_run_ledger_by_assistant(tx, assistant_node_id);
              }));
              // A node without a ledger row is not an error: the page gets null, matching the
              // optional return type declared above.
              return row ? to_json(*row) : OrderedJson(nullptr);
            });
  table.add(command("get_agent_run_state", Mode::sync)
                .arg<std::string>("assistant_node_id")
                .returns<agents::AgentRunStateResponse>(),
            [](Call& call, std::string assistant_node_id) -> Reply {
              auto store = TRY(call.state<db::Store>("telemetry"));
              auto registry = TRY(call.state<agents::AgentState>("state"));
              // The answer draws on both the stored records and the live registry, so failing to
              // get either one fails the call.
              return to_json(TRY(agents::get_agent_run_state(*store, *registry, assistant_node_id)));
            });
  table.add(command("start_agent_run", Mode::async)
                .arg<agents::StartAgentRunIntent>("intent")
                .returns<agents::StartAgentRunResponse>(),
            [](Call& call, agents::StartAgentRunIntent intent) -> Reply {
              // Checked on the calling thread, so a call without the agent state fails before a
              // pool thread is taken.
              TRY(call.state<agents::AgentState>("state"));
              // The start reads the store, the keychain and git: it runs on the blocking pool.
              const app::AppHandle app = call.app();
              // The closure owns app, deps and intent instead of referring to the handler's frame,
              // and deps is built before the hand-over. It has to be mutable because the body
              // moves intent on into the start.
              auto response = app.runtime().run_blocking<agents::StartAgentRunResponse>(
                  "Agent run start", [app, deps = agents::run_deps_of(app), intent = std::move(intent)]() mutable {
                    return agents::start_agent_run_internal(app, deps, std::move(intent));
                  });
              // TRY passes on an error from the start; only a successful response reaches to_json.
              return to_json(TRY(std::move(response)));
            });
  table.add(command("list_agent_resource_usage", Mode::sync).returns<std::vector<agents::AgentResourceUsage>>(),
            [](Call& call) -> Reply {
              auto registry = TRY(call.state<agents::AgentState>("state"));
              // The clock is read once for the whole listing, so the runs in one reply are
              // measured against the same moment.
              auto usage = TRY(agents::list_agent_resource_usage(*registry, call.app().clock().now_unix_millis()));
              // Created as an array explicitly, so that no runs gives [] and not null.
              OrderedJson list = OrderedJson::array();
              for (const auto& run : usage) list.push_back(to_json(run));
              return list;
            });
  table.add(command("replay_agent_run_events", Mode::sync)
                .arg<std::string>("run_id")
                .arg<std::optional<int64_t>>("after_seq")
                .returns<std::vector<db::AgentRunJournalEvent>>(),
            [](Call& call, std::string run_id, std::optional<int64_t> after_seq) -> Reply {
              auto store = TRY(call.state<db::Store>("telemetry"));
              auto events = TRY(store->read([&](db::ReadTx& tx) {
                // An omitted after_seq becomes 0, so leaving it out and sending 0 run the same
                // query; sending 42 passes 42 through unchanged.
                return db::journal::list_agent_run_events_after(tx, run_id, after_seq.value_or(0));
              }));
              OrderedJson list = OrderedJson::array();
              for (const auto& event : events) list.push_back(to_json(event));
              return list;
            });
}

}  // namespace page_commands
