/*
 * Binds two command names to stop_agent and steer_agent_run. Each handler fetches the shared
 * AgentState first, then its arguments by name, and passes them on with the application handle.
 * The first TRY that fails ends the handler with that error, so a call with an unusable argument
 * stops or steers nothing.
 */
#include "agents/control_commands.h"

#include "agents/agent_state.h"
#include "agents/steer.h"
#include "agents/stop.h"

namespace agents {

using command_registry::Call;
using command_registry::Mode;
using command_registry::OrderedJson;
using command_registry::Reply;
using command_registry::Signature;

void register_agent_control_commands(command_registry::CommandTable& table) {
  table.add(Signature("stop_agent", Mode::sync).arg<std::string>("session_id").returns<void>(),
            [](Call& call) -> Reply {
              auto registry = TRY(call.state<AgentState>("state"));
              auto session_id = TRY(call.arg<std::string>("session_id"));
              TRY(stop_agent(call.app(), *registry, session_id));
              return OrderedJson(nullptr);
            });
  table.add(Signature("steer_agent_run", Mode::sync)
                .arg<std::string>("assistant_node_id")
                .arg<std::string>("content")
                .arg<std::string>("idempotency_key")
                .returns<void>(),
            [](Call& call) -> Reply {
              auto registry = TRY(call.state<AgentState>("state"));
              auto node = TRY(call.arg<std::string>("assistant_node_id"));
              auto content = TRY(call.arg<std::string>("content"));
              auto key = TRY(call.arg<std::string>("idempotency_key"));
              // The three strings are locals that nothing reads afterwards, so they are moved;
              // code added below this call must not use them.
              TRY(steer_agent_run(call.app(), *registry, std::move(node), std::move(content), std::move(key)));
              return OrderedJson(nullptr);
            });
}

}  // namespace agents
