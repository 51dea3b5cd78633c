// The thread tools: "list_thread_sessions" (the workspace's threads, one line each: "- {id}
// status={} source={} base_commit={} first_node={} nodes={} title={}", "-" for what a thread lacks) and
// "read_thread" (one thread's nodes in the order they were finalised). Both read the workspace a
// "workspace_id" argument names, else the calling run's (tool_call.h); a thread of another
// workspace reads as one that does not exist. Neither writes anything.
//
//   no workspace                                   -32602 "Missing workspace_id"
//   "thread_id" absent or not a string (read_thread) -32602 "thread_id is required"
//   the thread listing fails                       -32006 "Failed to read local thread sessions: {}"
//   the node listing fails, or a payload is not JSON  as the node view answers (node_view.h)
#pragma once

#include <optional>
#include <string_view>

#include "mcp/tool_call.h"
#include "mcp/tool_context.h"
#include "mcp/tool_table.h"

namespace mcp {

ToolOutcome list_thread_sessions(const ToolContext& context, std::string_view workspace_id);
// The thread's first max_nodes nodes (50 when none), by finalisation time, equal times in listing
// order; a thread without a session row shows its nodes under a note saying so.
ToolOutcome read_thread(const ToolContext& context, std::string_view workspace_id, std::string_view thread_id,
                        std::optional<uint32_t> max_nodes);

void register_thread_tools(ToolTable& table);

}  // namespace mcp
