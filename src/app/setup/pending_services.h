// Set-up steps whose subsystems have not landed yet. Each hook does nothing and counts 0; the
// subsystem that lands replaces its hook with the real call in setup.cpp.
#pragma once

#include <cstdint>

#include "app/app_handle.h"
#include "common/result.h"

namespace app_setup::pending {

// MCP tool server.
void start_mcp_server(const app::AppHandle& app);

}  // namespace app_setup::pending
