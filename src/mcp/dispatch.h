// "tools/call": the tool name and arguments from the params, the routing by exact name, and the
// one response every call gets, whatever happens inside the tool.
//
//   "name" not a string, or not a catalogue name nor "register_artifact"  -32602 "Unknown tool"
//   a routed name whose family has not registered it                     -32603 "Tool {name} is not available yet"
//   otherwise the handler's answer: its result, or its PendingError as the error
//
// The arguments of an unknown name are never looked at.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "app/app_handle.h"
#include "app/mcp_run_secrets.h"
#include "common/json.h"
#include "mcp/jsonrpc.h"
#include "mcp/tool_call.h"
#include "mcp/tool_table.h"

namespace mcp {

// Answers the call through done, exactly once unless the returned call is cancelled first (then
// never). done may run before this returns (an unknown tool) or later, on any thread. The call
// carries context, what the server was handed for its tools.
std::shared_ptr<PendingToolCall> handle_tools_call(const ToolTable& tools, const ToolContext& context,
                                                   const app::AppHandle& app,
                                                   const app::McpCaller& caller, common::Json id,
                                                   const std::optional<common::Json>& params,
                                                   std::function<void(JsonRpcResponse)> done);

}  // namespace mcp
