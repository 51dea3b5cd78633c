// The page's commands served by the launch subsystem: "save_composer_attachment" (synchronous) and
// "launch_agent_message" (asynchronous; key "request", the launch request; replies the launch's
// answer).
#pragma once

#include "ipc/command_registry.h"

namespace launch {

void register_launch_commands(command_registry::CommandTable& table);

}  // namespace launch
