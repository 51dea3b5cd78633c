// The page's commands of the managed runtimes: check_managed_runtime_doctor and
// repair_managed_runtime_component.
#pragma once

#include "ipc/command_registry.h"

namespace runtime_readiness {

void register_runtime_env_commands(command_registry::CommandTable& table);

}  // namespace runtime_readiness
