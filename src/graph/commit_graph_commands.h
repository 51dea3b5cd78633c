// The page's commands over a workspace's local commit graph ("import_local_commits",
// "list_local_commit_graph", "repair_local_commit_graph") and its graph snapshot cache files
// ("read_graph_snapshot_cache", "write_graph_snapshot_cache", "delete_graph_snapshot_cache"); all
// synchronous. The commit commands are served by the managed store (and git, for the walk and the
// repair); the cache commands by the files in the application data directory.
#pragma once

#include "ipc/command_registry.h"

namespace graph {

void register_commit_graph_commands(command_registry::CommandTable& table);

}  // namespace graph
