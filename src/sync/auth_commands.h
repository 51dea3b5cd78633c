// The page's commands for signing in to the cloud account: "ensure_auth_callback_server_started"
// (asynchronous) and "get_auth_callback_base_url" (synchronous, never fails) for the callback
// server, and "save_quillbay_cloud_session", "read_quillbay_cloud_session" and
// "clear_quillbay_cloud_session" (asynchronous) for the session kept in the Secret Service.
#pragma once

#include "ipc/command_registry.h"

namespace auth_callback {

void register_auth_callback_commands(command_registry::CommandTable& table);

}  // namespace auth_callback
