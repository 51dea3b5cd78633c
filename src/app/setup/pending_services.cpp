#include "app/setup/pending_services.h"

namespace app_setup::pending {

Result<uint64_t> recover_terminal_agent_runs_from_journal(const app::AppHandle&) { return uint64_t{0}; }
Result<uint64_t> resume_interrupted_agent_runs_on_startup(const app::AppHandle&) { return uint64_t{0}; }
void start_agent_run_watchdog(const app::AppHandle&) {}
void start_mcp_server(const app::AppHandle&) {}
void mount_events(const app::AppHandle&) {}

}  // namespace app_setup::pending
