/*
 * Builds plain-text reports about a workspace's threads by joining two sources in memory: the
 * thread session rows and the scanned local nodes. The link is the node's optional thread id,
 * matched against the session id. Both reports start by fetching these two lists, and TRY_TOOL
 * hands the first error straight back to the caller. The handlers at the end settle the workspace
 * before they look at other arguments.
 */
#include "mcp/thread_tools.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "db/store.h"
#include "db/workspaces/threads.h"
#include "mcp/node_view.h"
#include "mcp/tool_args.h"
#include "mcp/tool_errors.h"

namespace mcp {

namespace {

constexpr std::string_view kSourceLine = "Source: local Quillbay database\n";
constexpr uint32_t kDefaultMaxNodes = 50;

// A missing store and a failed read give the same error code and prefix, so callers see one kind
// of failure with differing reasons.
GraphResult<std::vector<db::ThreadSessionPayload>> thread_sessions(const ToolContext& context,
                                                                    std::string_view workspace_id) {
  db::Store* store = context.store.get();
  if (!store) return tool_error(kGraphReadFailed, "Failed to read local thread sessions: The store is not open.");
  auto listed = store->read(
      [&](db::ReadTx& tx) { return db::workspaces::list_thread_sessions_for_workspace(tx, workspace_id); });
  if (!listed) return tool_error(kGraphReadFailed, "Failed to read local thread sessions: " + listed.error());
  return std::move(*listed);
}

const std::string& or_dash(const std::optional<std::string>& value) {
  // Static because a reference is returned; a local string would be gone by the time the caller
  // used it.
  static const std::string dash = "-";
  return value ? *value : dash;
}

}  // namespace

ToolOutcome list_thread_sessions(const ToolContext& context, std::string_view workspace_id) {
  auto threads = TRY_TOOL(thread_sessions(context, workspace_id));
  auto nodes = TRY_TOOL(scan_local_nodes_for_workspace(context, workspace_id));
  std::unordered_map<std::string, size_t> nodes_of_thread;
  // Nodes without a thread are left out of the counts. One pass here saves scanning all nodes
  // again for each thread.
  for (const auto& node : nodes)
    if (node.thread) ++nodes_of_thread[*node.thread];

  std::string text(kSourceLine);
  text += "Workspace: " + std::string(workspace_id) + "\n";
  text += "Thread sessions: " + std::to_string(threads.size()) + "\n\n";
  for (const auto& thread : threads) {
    // A thread without nodes has no entry in the map, so the end iterator has to be read as 0.
    auto counted = nodes_of_thread.find(thread.id);
    text += "- " + thread.id + " status=" + thread.status + " source=" + thread.source +
            " base_commit=" + or_dash(thread.base_commit_sha) + " first_node=" + or_dash(thread.first_message_id) +
            " nodes=" + std::to_string(counted == nodes_of_thread.end() ? 0 : counted->second) +
            " title=" + or_dash(thread.title) + "\n";
  }
  return tool_text_result(text);
}

ToolOutcome read_thread(const ToolContext& context, std::string_view workspace_id, std::string_view thread_id,
                        std::optional<uint32_t> max_nodes) {
  auto threads = TRY_TOOL(thread_sessions(context, workspace_id));
  // A missing session is not an error: it only changes the header line written below.
  auto session = std::find_if(threads.begin(), threads.end(), [&](const auto& t) { return t.id == thread_id; });
  // Every payload is checked (an invalid one anywhere fails the call), but only the page's are parsed.
  auto nodes = TRY_TOOL(scan_local_nodes_for_workspace(context, workspace_id));
  // These pointers refer to elements of nodes, so that vector must not grow or be reordered while
  // they are in use.
  std::vector<ScannedGraphNode*> in_thread;
  for (auto& node : nodes)
    if (node.thread == thread_id) in_thread.push_back(&node);
  // The stable sort keeps nodes with equal finalisation times in scan order, so repeated calls
  // over the same scan page alike.
  std::stable_sort(in_thread.begin(), in_thread.end(), [](const ScannedGraphNode* a, const ScannedGraphNode* b) {
    return a->row.finalized_at < b->row.finalized_at;
  });
  // With 120 matching nodes and no limit the page is 50, with a limit of 200 it is 120, and a
  // limit of 0 shows the header alone.
  const size_t page = std::min<size_t>(in_thread.size(), max_nodes.value_or(kDefaultMaxNodes));

  std::string text(kSourceLine);
  text += "Workspace: " + std::string(workspace_id) + "\n";
  text += "Thread: " + std::string(thread_id) + "\n";
  if (session != threads.end())
    text += "Session status: " + session->status + " source=" + session->source + " title=" +
            or_dash(session->title) + "\n";
  else
    text += "Session: not found in local thread_sessions table; showing matching nodes only.\n";
  // Gives the full match count beside the page size, so a reader can tell that nodes were left
  // out.
  text += "Nodes: " + std::to_string(in_thread.size()) + " returned=" + std::to_string(page) + "\n\n";
  for (size_t i = 0; i < page; ++i) {
    db::LocalNodeRow& row = in_thread[i]->row;
    // Parsing comes before the row is moved into the node below, because it reads the row's id and
    // payload. A failure here drops the text built so far.
    auto payload = TRY_TOOL(parse_node_payload(row.node_id, row.payload));
    text += node_summary(LocalGraphNode{std::move(row), std::move(payload)}) + "\n";
  }
  return tool_text_result(text);
}

void register_thread_tools(ToolTable& table) {
  table.add_blocking("list_thread_sessions", [](const ToolCall& call) -> ToolOutcome {
    auto workspace = TRY_TOOL(get_workspace_id(call));
    return list_thread_sessions(call.context, workspace);
  });
  table.add_blocking("read_thread", [](const ToolCall& call) -> ToolOutcome {
    auto workspace = TRY_TOOL(get_workspace_id(call));
    auto thread_id = read_arg_plain(call.arguments, "thread_id");
    if (!thread_id) return tool_error(kInvalidParams, "thread_id is required");
    // A max_nodes that is missing, negative or not an integer reads as none and so gets the
    // default page size.
    return read_thread(call.context, workspace, *thread_id, read_arg_short_count(call.arguments, "max_nodes"));
  });
}

}  // namespace mcp
