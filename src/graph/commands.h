// The page's commands over the local graph: workspaces ("list_local_workspaces",
// "local_first_create_workspace", "local_first_rename_workspace", "local_first_reconnect_workspace"),
// threads ("local_first_create_thread_session", "list_thread_sessions",
// "local_first_delete_thread_session"), nodes ("list_local_nodes", "upsert_local_node"), node edits
// ("local_first_update_node_tags", "local_first_update_node_highlight",
// "local_first_set_node_collapsed"), deletions ("local_first_delete_branch",
// "local_first_delete_workspace", "list_local_deleted_node_roots",
// "list_local_deleted_workspace_ids") and "convert_subgraph_to_thread"; all synchronous and served
// by the managed store.
#pragma once

#include "ipc/command_registry.h"

namespace graph {

void register_graph_commands(command_registry::CommandTable& table);

}  // namespace graph
