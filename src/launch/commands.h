// The page's commands served by the launch subsystem: "save_composer_attachment" (synchronous).
#pragma once

#include "ipc/command_registry.h"

namespace launch {

void register_launch_commands(command_registry::CommandTable& table);

}  // namespace launch
