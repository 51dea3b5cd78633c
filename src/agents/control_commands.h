// The page's run-control commands: "stop_agent" {"sessionId"} and "steer_agent_run"
// {"assistantNodeId", "content", "idempotencyKey"}, both synchronous, answering null or the error.
#pragma once

#include "ipc/command_registry.h"

namespace agents {

void register_agent_control_commands(command_registry::CommandTable& table);

}  // namespace agents
