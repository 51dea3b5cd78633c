// The tool families of the MCP server, each registering its tools' handlers from its own file.
#pragma once

#include "mcp/tool_table.h"

namespace mcp {

// Every family's handlers. A tool whose family is not listed yet is answered "not available yet".
ToolTable build_tool_table();

}  // namespace mcp
