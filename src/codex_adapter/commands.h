// The page's commands served by the Codex adapter subsystem: "list_provider_skills" (synchronous).
#pragma once

#include "ipc/command_registry.h"

namespace codex_adapter {

void register_codex_adapter_commands(command_registry::CommandTable& table);

}  // namespace codex_adapter
