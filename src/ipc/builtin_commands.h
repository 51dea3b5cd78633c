// The commands whose glue lives in the dispatcher itself: "get_local_identity", "stop_agent" and
// "get_agent_sandbox_root" (each once its subsystem exists).
#pragma once

#include "ipc/command_registry.h"

namespace ipc {

void register_builtin_commands(command_registry::CommandTable& table);

}  // namespace ipc
