// The graph reading tools: what an agent can read of its workspace's conversation graph.
//
//   get_graph_overview  counts of nodes, threads, roles and statuses; 20 roots; the 20 latest nodes
//   graph_locate        "node_id": its path from the topmost ancestor, depth, parent, 20 children and
//                       20 siblings (a parent chain that comes back to a node ends at the repeat)
//   graph_query         "filters" (node_filters.h), "limit" (50), "offset" (0); with "save_as" the
//                       whole match (at most 5000 ids) is kept as a "node_set" working-memory entry;
//                       "return_mode" "page" (the summaries) or "handle" (counts and the name only)
//   graph_read_result   a saved match set by "name": "content_query", "offset", "limit" (5, at most
//                       20), "include_content" (true), "max_content_length" (4000, at most 8000), the
//                       whole text within 20000 characters
//   graph_read_node     one node with its content and its payload, tool details left out unless
//                       "include_tool_calls"; "max_content_length" cuts the content
//
// Every tool works in the workspace its "workspace_id" argument names, any of the store's, else in
// the calling run's (tool_call.h); graph_locate falls back last to the node's own workspace, and a
// node outside the workspace it looks in is "Node {} was not found in local workspace {}.".
// graph_read_node shows a node of that workspace only; any other reads as a missing node. Texts
// begin with their source line; listings are bounded as above.
#pragma once

#include "mcp/tool_table.h"

namespace mcp {

void register_graph_tools(ToolTable& table);

}  // namespace mcp
