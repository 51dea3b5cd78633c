// The page's diagnostics commands: "greet", "append_frontend_logs", "get_log_paths",
// "get_diagnostics_logs" and "export_perf_capture_bundle". All are synchronous.
#pragma once

#include <string>
#include <string_view>

#include "ipc/command_registry.h"

namespace logging {

// The greeting "greet" replies with.
std::string greeting(std::string_view name);

}  // namespace logging

namespace diagnostics {

void register_diagnostics_commands(command_registry::CommandTable& table);

}  // namespace diagnostics
