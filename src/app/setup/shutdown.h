// The shutdown sequence both front doors run once they have stopped taking commands: the
// background services stop (the newest first), the process groups of the application's children
// end (SIGTERM, a grace period, SIGKILL), the runtime joins its threads (work that has not started
// is dropped and its callers are answered that the application is shutting down), and the store is
// closed so that its database file holds everything. Each step writes a "[Shutdown]" trace line.
//
// Call it from a thread that is not one of the runtime's own; a second call does nothing more.
#pragma once

#include "app/app_handle.h"

namespace app_setup {

void run_shutdown(app::AppHandle& app);

}  // namespace app_setup
