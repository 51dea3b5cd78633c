// The page's run commands: "start_agent_run" (asynchronous), "get_agent_run_ledger",
// "get_agent_run_state", "list_agent_resource_usage" and "replay_agent_run_events" (synchronous),
// served by the managed store and run registry.
#pragma once

#include "ipc/command_registry.h"

namespace agents {

void register_agents_commands(command_registry::CommandTable& table);

}  // namespace agents
