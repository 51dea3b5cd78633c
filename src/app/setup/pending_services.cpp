/*
 * Holds a set-up hook with an empty body: calling it changes nothing.
 */
#include "app/setup/pending_services.h"

namespace app_setup::pending {

void start_mcp_server(const app::AppHandle&) {}

}  // namespace app_setup::pending
