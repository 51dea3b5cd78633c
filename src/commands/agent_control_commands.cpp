/*
 * Registers the page's commands that stop an agent session and steer a run. Both handlers require
 * AgentState before they act, pass the arguments on to the agents code, and answer null on
 * success, while a failure leaves through TRY as the call's error.
 */
#include "commands/glue.h"

#include "agents/agent_state.h"
#include "agents/steer.h"
#include "agents/stop.h"
#include "db/store.h"

namespace page_commands {


void register_agent_control_commands(command_registry::CommandTable& table) {
  table.add(command("stop_agent", Mode::sync).arg<std::string>("session_id").returns<void>(),
            [](Call& call, std::string session_id) -> Reply {
              auto registry = TRY(call.state<agents::AgentState>("state"));
              // The store goes in as a pointer from try_state, whereas the registry lookup above
              // ends the call when it fails.
              TRY(agents::stop_agent(call.app().try_state<db::Store>().get(), *registry, session_id));
              return OrderedJson(nullptr);
            });
  table.add(command("steer_agent_run", Mode::sync)
                .arg<std::string>("assistant_node_id")
                .arg<std::string>("content")
                .arg<std::string>("idempotency_key")
                .returns<void>(),
            [](Call& call, std::string node, std::string content, std::string key) -> Reply {
              // The state itself is not used here: the lookup only makes the call fail early if it
              // cannot be had, before run_deps_of gathers what the steering needs.
              TRY(call.state<agents::AgentState>("state"));
              TRY(agents::steer_agent_run(call.app(), agents::run_deps_of(call.app()), std::move(node), std::move(content),
                                  std::move(key)));
              return OrderedJson(nullptr);
            });
}

}  // namespace page_commands
