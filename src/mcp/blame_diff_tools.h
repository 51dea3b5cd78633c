// Line history and diffs of the agents' commits, read through the git layer (no lock: every
// command only reads).
//
//   graph_blame  "node_id", "file_path": who last changed each line of the file at the node's
//                commit. Text: "Blame for {path} (node {id})", "Commit: {}", "Total lines: {}",
//                "Entries: {}", the first 10 "- lines {}-{}: {commit}{ (base)}", then
//                "... (truncated)"; metadata "node" (the node's view) and "blame" (GitBlameResult).
//                A path missing at the commit is an answer, not an error.
//   graph_diff   "from_node_id", "to_node_id", optional "file_path" and "include_content": the
//                changes between the two nodes' commits in the to node's repository. Text:
//                "From commit: {}", "To commit: {}", "Files: +{} ~{} -{}", the first 20
//                "- {path} ({status})", then "... (truncated)"; metadata "from", "to" and "diff"
//                (DiffResult, or the one file's FileDiff).
//
// Node ids and the path are plain strings (-32602 "node_id and file_path are required", "from_node_id
// and to_node_id are required"). Every node must belong to the workspace the "workspace_id" argument
// names, else the calling run's (tool_call.h); any other reads as a missing node (-32006 "Node {}
// was not found in the local Quillbay database."). Failures: -32006 "Could not resolve git repository path
// for this node." / "... for diff." (also when the path the node's view names is not absolute: git
// would read it against the application's working folder), "This node does not have a finalized git commit.", "Both nodes
// must resolve to git commits before diffing.", a blame's git failure as -32006 and a diff's as
// -32007 with the git layer's text ("File not found in diff: {}"). Revisions read from stored
// payloads pass the git layer's guard against option-like revisions; paths are given after "--".
#pragma once

#include "mcp/tool_table.h"

namespace mcp {

void register_blame_diff_tools(ToolTable& table);

}  // namespace mcp
