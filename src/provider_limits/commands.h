// The page's command "refresh_provider_limits" {"provider", "profileId"?}: the Codex usage-limit
// report as text (codex_limits.h), read on the blocking pool ("Provider limits refresh task
// failed: {}" when the worker fails).
#pragma once

#include "ipc/command_registry.h"

namespace runtime_readiness {

void register_provider_limits_commands(command_registry::CommandTable& table);

}  // namespace runtime_readiness
