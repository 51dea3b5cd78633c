// Set-up steps whose subsystems have not landed yet. Each hook does nothing and counts 0; the
// subsystem that lands replaces its hook with the real call in setup.cpp.
#pragma once

#include <cstdint>

#include "app/app_handle.h"
#include "common/result.h"

namespace app_setup::pending {

// Agent runs: finalise runs whose journal already holds their final event.
Result<uint64_t> recover_terminal_agent_runs_from_journal(const app::AppHandle& app);
// Agent runs: resume runs a restart interrupted, through their provider threads.
Result<uint64_t> resume_interrupted_agent_runs_on_startup(const app::AppHandle& app);
// Agent runs: the watchdog thread.
void start_agent_run_watchdog(const app::AppHandle& app);
// MCP tool server.
void start_mcp_server(const app::AppHandle& app);
// Command registry: the typed front-end events.
void mount_events(const app::AppHandle& app);

}  // namespace app_setup::pending
