// The page's workspace and thread commands: "list_local_workspaces", "local_first_create_workspace",
// "local_first_rename_workspace", "local_first_reconnect_workspace",
// "local_first_create_thread_session", "list_thread_sessions", "local_first_delete_thread_session".
#pragma once

#include "ipc/command_registry.h"

namespace db {

void register_workspaces_commands(command_registry::CommandTable& table);

}  // namespace db
