// The page's run commands: "get_agent_run_ledger", "get_agent_run_state" and
// "replay_agent_run_events", all synchronous and served by the managed store (and run registry).
#pragma once

#include "ipc/command_registry.h"

namespace agents {

void register_agents_commands(command_registry::CommandTable& table);

}  // namespace agents
