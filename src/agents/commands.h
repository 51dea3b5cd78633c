// The page's run-ledger commands: "get_agent_run_ledger" and "replay_agent_run_events", both
// synchronous and served by the managed store.
#pragma once

#include "ipc/command_registry.h"

namespace agents {

void register_agents_commands(command_registry::CommandTable& table);

}  // namespace agents
