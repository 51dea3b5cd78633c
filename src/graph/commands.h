// The page's commands over the local graph: workspaces ("list_local_workspaces",
// "local_first_create_workspace", "local_first_rename_workspace", "local_first_reconnect_workspace"),
// threads ("local_first_create_thread_session", "list_thread_sessions",
// "local_first_delete_thread_session") and nodes ("list_local_nodes", "upsert_local_node"); all
// synchronous and served by the managed store.
#pragma once

#include "ipc/command_registry.h"

namespace graph {

void register_graph_commands(command_registry::CommandTable& table);

}  // namespace graph
