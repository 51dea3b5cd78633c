// The set-up sequence both front doors run before they serve commands: logging, the store and the
// recovery and background services, in order. A failing step ends set-up with its message.
#pragma once

#include "app/app_handle.h"
#include "common/result.h"

namespace app_setup {

Status run_setup(app::AppHandle& app);

}  // namespace app_setup
