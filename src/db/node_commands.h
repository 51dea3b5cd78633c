// The page's graph-node commands: "upsert_local_node" and "list_local_nodes".
#pragma once

#include "ipc/command_registry.h"

namespace db {

void register_nodes_commands(command_registry::CommandTable& table);

}  // namespace db
