// The page's commands of the MCP server: "set_mcp_auth_token" (token), "set_mcp_workspace_id"
// (workspaceId) and "get_mcp_server_url"; all synchronous, served by the application's McpContext.
#pragma once

#include "ipc/command_registry.h"

namespace mcp {

void register_mcp_commands(command_registry::CommandTable& table);

}  // namespace mcp
