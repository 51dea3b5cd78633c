// The graph as the MCP tools see it: a node is its listed store row with the payload parsed
// (LocalGraphNode), loaded a workspace at a time or a node at a time, shown to an agent without tool
// details, summarised in one line, and followed to its repository and commit.
//
// Payload keys are read leniently: a "non-blank string" is a JSON string that is not empty after
// trimming white space; its value is taken as stored (untrimmed). A key that is absent, of another
// type or blank counts as missing.
//
// Store failures and unparsable payloads are PendingErrors the tools return unchanged:
//   the workspace listing fails         -32006 "Failed to read local graph nodes: {store message}"
//   a payload is not JSON (or too deep) -32004 "Invalid local payload for node {id}: {parser message}"
//   a single node's read fails          -32006 "Failed to read local node {id}: {store message}"
//   no live node, or no stored payload  -32006 "Node {id} was not found in the local Quillbay database."
// Payloads are parsed with the JSON reader's depth limit, so a payload nested past it is an invalid
// payload of its node, never a walk that exhausts the stack.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.h"
#include "db/nodes/records.h"
#include "mcp/tool_call.h"
#include "mcp/tool_context.h"

namespace mcp {

// One graph node: the row as the workspace listing returns it, and its payload parsed.
struct LocalGraphNode {
  db::LocalNodeRow row;
  common::Json payload;
};

template <class T>
using GraphResult = std::expected<T, PendingError>;

// The payload's value under key when it is a non-blank string (as stored); none otherwise.
std::optional<std::string> non_blank_string(const common::Json& payload, std::string_view key);
// The first of the keys that holds a non-blank string.
std::optional<std::string> first_non_blank_string(const common::Json& payload, std::initializer_list<std::string_view> keys);

// "workspaceId", else "workspace_id".
std::optional<std::string> payload_workspace(const common::Json& payload);
// "parentId", else "parent_id".
std::optional<std::string> payload_parent(const common::Json& payload);
// "threadId", else "thread_id".
std::optional<std::string> payload_thread(const common::Json& payload);
// "output_commit_sha", else "git_commit_sha", else "gitCommitSha".
std::optional<std::string> payload_output_commit(const common::Json& payload);
// "content" when it is a string (even empty), else the empty text.
std::string payload_content(const common::Json& payload);

// The text parsed as JSON (any JSON value), or -32004 naming the node.
GraphResult<common::Json> parse_node_payload(std::string_view node_id, std::string_view payload_text);

// One listed node with its thread ("threadId", else "thread_id"), its payload checked but not parsed.
struct ScannedGraphNode {
  db::LocalNodeRow row;
  std::optional<std::string> thread;
};

// The workspace's nodes as local_nodes_for_workspace lists them, failing alike (the first payload
// that does not parse fails the listing with the same error), each payload checked without building
// its value: for tools that need every node's thread but the whole payload of only a few.
GraphResult<std::vector<ScannedGraphNode>> scan_local_nodes_for_workspace(const ToolContext& context,
                                                                          std::string_view workspace_id);

// Reads the graph for one tool call. Each workspace's listing is read and parsed at most once per
// reader (a failed one fails the same way again), so a tool that needs the same workspace in two steps (a node's own payload, then its
// neighbours) reads it once; results are snapshots, as two separate reads would be.
class GraphReader {
 public:
  explicit GraphReader(ToolContext context);

  // The workspace's live nodes in the store's order (oldest local write first), hidden nodes and
  // insight runs left out. The first payload that does not parse fails the whole listing.
  GraphResult<const std::vector<LocalGraphNode>*> nodes(std::string_view workspace_id);

  // One live node's payload, in its listed form where the node is listed in the workspace its
  // payload names (the listing carries the node's current thread, controller and output commit);
  // else, and whenever that listing cannot be read, the stored payload as read.
  GraphResult<common::Json> node_payload(std::string_view node_id);

  // One live node's payload as stored, without the listing: for callers that read only keys the
  // listing never changes (its workspace, for one).
  GraphResult<common::Json> stored_payload(std::string_view node_id);

  // The workspace the node's row belongs to; none for a node that is not live. Store failures as
  // for node_payload.
  GraphResult<std::optional<std::string>> node_row_workspace(std::string_view node_id);

  // Refuses a node unless its row is a live node of the workspace, with node_not_found's error: a
  // node of another workspace reads exactly as one that does not exist, so a caller learns
  // nothing of ids outside its own workspace. Store failures as for node_payload.
  GraphResult<std::monostate> require_in_workspace(std::string_view node_id, std::string_view workspace_id);

  // The node's payload with "git_repo_path" set to the node's repository: the first non-blank of
  // "git_repo_path", "repo_path", "local_repo_path" at the top level, then "git_repo_path",
  // "repo_path", "worktree_path" inside "execution_data"; else the stored workspace of the
  // payload's workspace id (its local_repo_path, else folder_path, else repo_path, the first set,
  // even when empty). A payload that is not an object, or whose repository cannot be found, is
  // returned unchanged; a failed workspace read is not reported.
  GraphResult<common::Json> node_metadata(std::string_view node_id);

 private:
  ToolContext context_;
  std::map<std::string, GraphResult<std::vector<LocalGraphNode>>, std::less<>> listings_;
};

// -32006 "Node {} was not found in the local Quillbay database.": the answer for every node a
// caller may not see, whether it exists elsewhere or not at all.
std::unexpected<PendingError> node_not_found(std::string_view node_id);

// The same reads for a caller that needs only one.
GraphResult<std::vector<LocalGraphNode>> local_nodes_for_workspace(const ToolContext& context,
                                                                   std::string_view workspace_id);
GraphResult<common::Json> local_node_payload(const ToolContext& context, std::string_view node_id);
GraphResult<common::Json> local_node_metadata(const ToolContext& context, std::string_view node_id);

// The payload without tool details unless include_tool_calls: timeline entries of
// "execution_data" whose "type" is a string containing "tool" in any letter case, and the keys
// "tool_calls" and "toolCalls" of "execution_data" and of the top level. Nothing else changes.
common::Json sanitize_node_payload(common::Json payload, bool include_tool_calls);

// "- {id} role={} status={} parent={} thread={} commit={} content={}": role and status "unknown"
// when missing, parent, thread and output commit "-"; the content with line feeds made spaces,
// trimmed, and cut at 140 characters (then "\n...[truncated]").
std::string node_summary(const LocalGraphNode& node);

// The node's commit: the first non-blank of "output_commit_sha", "git_commit_sha", "gitCommitSha",
// "commit_sha", "base_commit_sha", "baseCommitSha".
std::optional<std::string> node_commit(const common::Json& payload);

// The node ids of a saved node set ({"nodeIds": [...]}) in saved order, blanks and repeats kept;
// or "Saved graph result is invalid: {}", "Saved graph result has no nodeIds array.",
// "Saved graph result contains a non-string node ID.".
std::expected<std::vector<std::string>, std::string> saved_node_ids(std::string_view stored_value);

}  // namespace mcp
