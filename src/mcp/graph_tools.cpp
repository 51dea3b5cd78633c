/*
 * Answers an agent's requests to read a workspace's conversation graph, turning each call into a
 * text result or a tool error. Each handler builds its own GraphReader, settles which workspace it
 * works in, loads nodes or a payload and formats them; TRY_TOOL leaves early with the error. query
 * and read_result form a pair joined by working memory: query can store the matched ids under a
 * name, and read_result later pages through them against the nodes as they then stand. Where a
 * list is cut to a page or a fixed length, the count printed with it is taken before the cut.
 */
#include "mcp/graph_tools.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "common/unicode_case.h"
#include "common/utf8.h"
#include "mcp/node_filters.h"
#include "mcp/node_view.h"
#include "mcp/tool_args.h"
#include "mcp/tool_errors.h"
#include "mcp/working_memory_tools.h"

namespace mcp {

using common::Json;

namespace {

constexpr std::string_view kLocalSource = "Source: local Quillbay database\n";
constexpr size_t kOverviewListed = 20;
constexpr size_t kLocateListed = 20;
constexpr size_t kMaxSavedNodes = 5000;
constexpr uint32_t kDefaultQueryLimit = 50;
constexpr uint64_t kDefaultReadLimit = 5;
constexpr uint64_t kMaxReadLimit = 20;
constexpr uint64_t kDefaultContentChars = 4000;
constexpr uint64_t kMaxContentChars = 8000;
constexpr size_t kReadResultBudget = 20000;
constexpr std::string_view kBudgetExhausted = "[content budget exhausted]\n";
constexpr std::string_view kTruncatedMarker = "\n...[truncated]";

std::string summary_line(const LocalGraphNode& node) { return node_summary(node) + "\n"; }

// {"value": count, ...}, each value written as a JSON string.
std::string counts_text(const std::map<std::string, size_t>& counts) {
  // The opening brace is already in the text, so a size above 1 means an entry has been written
  // and a separator is due. An empty map gives "{}", and the ordered map keeps the values in the
  // same order from call to call.
  std::string text = "{";
  for (const auto& [value, count] : counts) {
    if (text.size() > 1) text += ", ";
    text += common::to_compact(Json(value)) + ": " + std::to_string(count);
  }
  return text + "}";
}

// Returns a pointer into the call's own arguments, so it must not outlive the call. Missing
// arguments, arguments that are not an object and an absent key all give nullptr, while a key
// present with a JSON null gives a pointer to that null.
const Json* argument(const ToolCall& call, std::string_view key) {
  if (!call.arguments || !call.arguments->is_object()) return nullptr;
  auto found = call.arguments->find(key);
  return found == call.arguments->end() ? nullptr : &*found;
}

GraphResult<std::string> required_node_id(const ToolCall& call) {
  auto id = read_arg_plain(call.arguments, "node_id");
  if (!id) return tool_error(kInvalidParams, "Missing node_id");
  return std::move(*id);
}

// Gathers everything in one pass over the nodes and then prints it. Roots and the latest nodes are
// separate lists, so in a small workspace the same node can appear in both.
ToolOutcome overview(const ToolCall& call) {
  const std::string workspace_id = TRY_TOOL(get_workspace_id(call));
  GraphReader reader(call.context);
  const std::vector<LocalGraphNode>& nodes = *TRY_TOOL(reader.nodes(workspace_id));

  // The ids are collected in a pass of their own because a parent may come later in the list than
  // its child. The set holds views into the nodes, which must stay unchanged while it is used.
  std::unordered_set<std::string_view> ids;
  for (const LocalGraphNode& node : nodes) ids.insert(node.row.node_id);
  std::set<std::string> threads;
  std::map<std::string, size_t> roles, statuses;
  std::vector<const LocalGraphNode*> roots;
  for (const LocalGraphNode& node : nodes) {
    if (auto thread = payload_thread(node.payload)) threads.insert(std::move(*thread));
    // Nodes without a usable role or status share the "unknown" bucket, so the counts in each map
    // add up to the number of nodes.
    ++roles[non_blank_string(node.payload, "role").value_or("unknown")];
    ++statuses[non_blank_string(node.payload, "status").value_or("unknown")];
    auto parent = payload_parent(node.payload);
    // A node whose parent id is not among this workspace's nodes is a root too, not only one
    // without a parent. Nodes whose parents form a loop inside the workspace have no root and do
    // not show up in this list.
    if (!parent || !ids.contains(*parent)) roots.push_back(&node);
  }

  std::string text(kLocalSource);
  text += "Workspace: " + workspace_id + "\n";
  text += "Nodes: " + std::to_string(nodes.size()) + "\n";
  text += "Threads: " + std::to_string(threads.size()) + "\n";
  text += "Roles: " + counts_text(roles) + "\n";
  text += "Statuses: " + counts_text(statuses) + "\n";
  text += "\nRoot nodes:\n";
  for (size_t i = 0; i < roots.size() && i < kOverviewListed; ++i) text += summary_line(*roots[i]);
  if (roots.size() > kOverviewListed) text += "... (truncated)\n";
  text += "\nRecent nodes:\n";
  // Takes the tail of the list in the reader's order: with 50 nodes it starts at index 30. The
  // size test comes before the subtraction because an unsigned difference would wrap around for
  // fewer than 20 nodes.
  for (size_t i = nodes.size() > kOverviewListed ? nodes.size() - kOverviewListed : 0; i < nodes.size(); ++i)
    text += summary_line(nodes[i]);
  return tool_text_result(text);
}

// Reads the payload before settling the workspace, since the payload is the last source of a
// workspace id. Path, children and siblings are then worked out from that one workspace's node
// list.
ToolOutcome locate(const ToolCall& call) {
  const std::string node_id = TRY_TOOL(required_node_id(call));
  GraphReader reader(call.context);
  const Json payload = TRY_TOOL(reader.node_payload(node_id));
  // The named workspace (any of the store's), else the calling run's, else the node's own.
  auto resolved = get_workspace_id(call);
  // Any failure to resolve the workspace falls through to the node's own one. The first error is
  // kept and returned only when the payload names no workspace either.
  if (!resolved) {
    auto own = payload_workspace(payload);
    if (!own) return std::unexpected(resolved.error());
    resolved = std::move(*own);
  }
  const std::string& workspace_id = *resolved;
  const std::vector<LocalGraphNode>& nodes = *TRY_TOOL(reader.nodes(workspace_id));

  std::unordered_map<std::string_view, const LocalGraphNode*> by_id;
  for (const LocalGraphNode& node : nodes) by_id.emplace(node.row.node_id, &node);
  auto found = by_id.find(node_id);
  // The payload was read by id alone, so the node can exist and still be missing from the chosen
  // workspace's list.
  if (found == by_id.end())
    return tool_error(kGraphReadFailed, "Node " + node_id + " was not found in local workspace " + workspace_id + ".");
  const LocalGraphNode& target = *found->second;
  const std::optional<std::string> parent = payload_parent(target.payload);

  // Up the parent chain; an id outside the workspace ends it after being shown, and so does the
  // first id seen twice (a chain that comes back on itself).
  std::vector<std::string> path{node_id};
  std::unordered_set<std::string> seen{node_id};
  // A parent is added before it is looked up, which is how an id from outside the workspace gets
  // shown before the next turn stops on it. If A has parent B and B has parent A, starting at A
  // gives A, B and stops when A fails to insert again; reversed, the path reads "B -> A".
  for (;;) {
    auto at = by_id.find(path.back());
    if (at == by_id.end()) break;
    auto up = payload_parent(at->second->payload);
    if (!up || !seen.insert(*up).second) break;
    path.push_back(std::move(*up));
  }
  std::reverse(path.begin(), path.end());

  std::vector<const LocalGraphNode*> children, siblings;
  for (const LocalGraphNode& node : nodes) {
    auto node_parent = payload_parent(node.payload);
    // A node without a parent never equals an id here, so it is nobody's child.
    if (node_parent == node_id) children.push_back(&node);
    // Both sides are optional and two empty ones compare equal, so the siblings of a node without
    // a parent are the other nodes without one. The id test keeps the node from being listed as
    // its own sibling.
    if (node.row.node_id != node_id && node_parent == parent) siblings.push_back(&node);
  }

  std::string joined;
  for (const std::string& id : path) joined += (joined.empty() ? "" : " -> ") + id;
  std::string text(kLocalSource);
  text += "Node: " + node_id + "\n";
  text += "Workspace: " + workspace_id + "\n";
  // The path holds at least the node itself, so the subtraction cannot wrap. An ancestor shown
  // from outside the workspace counts as a level as well.
  text += "Depth: " + std::to_string(path.size() - 1) + "\n";
  text += "Path: " + joined + "\n";
  text += "Parent: " + parent.value_or("-") + "\n";
  text += "Children: " + std::to_string(children.size()) + "\n";
  text += "Siblings: " + std::to_string(siblings.size()) + "\n";
  text += "Summary: " + node_summary(target) + "\n";
  text += "\nChildren:\n";
  for (size_t i = 0; i < children.size() && i < kLocateListed; ++i) text += summary_line(*children[i]);
  text += "\nSiblings:\n";
  for (size_t i = 0; i < siblings.size() && i < kLocateListed; ++i) text += summary_line(*siblings[i]);
  return tool_text_result(text);
}

// Filters the whole workspace first, then optionally saves the match, then prints a page or only
// the handle. Argument errors are returned before any node is read.
ToolOutcome query(const ToolCall& call) {
  const std::string workspace_id = TRY_TOOL(get_workspace_id(call));
  const std::optional<std::string> save_as = read_arg_string(call.arguments, "save_as");
  const std::string mode = read_arg_string(call.arguments, "return_mode").value_or("page");
  // The handle answer further down dereferences save_as without testing it and relies on this
  // check.
  if (mode == "handle" && !save_as) return tool_error(kInvalidParams, "return_mode=handle requires save_as");
  if (mode != "page" && mode != "handle") return tool_error(kInvalidParams, "return_mode must be page or handle");
  const Json* filters = argument(call, "filters");
  const uint32_t limit = read_arg_short_count(call.arguments, "limit").value_or(kDefaultQueryLimit);
  const uint32_t offset = read_arg_short_count(call.arguments, "offset").value_or(0);

  GraphReader reader(call.context);
  const std::vector<LocalGraphNode>& nodes = *TRY_TOOL(reader.nodes(workspace_id));
  std::vector<const LocalGraphNode*> matched;
  for (const LocalGraphNode& node : nodes)
    if (node_matches_filters(node, filters)) matched.push_back(&node);

  // The saved set is the whole match: limit and offset shape only the printed page. With 300
  // matches and a limit of 50, all 300 ids are stored.
  if (save_as) {
    // Tested before anything is stored, so a match over the cap fails the call and leaves no
    // partial entry behind.
    if (matched.size() > kMaxSavedNodes)
      return tool_error(kGraphReadFailed, "Cannot save " + std::to_string(matched.size()) +
                                              " matching nodes; saved result sets are capped at " +
                                              std::to_string(kMaxSavedNodes) + ".");
    const WorkingMemoryScope scope = TRY_TOOL(working_memory_scope(reader, call));
    // workspace_id may name a workspace other than the run's, but read_result looks saved ids up
    // in the scope's workspace, where ids from elsewhere would not be found.
    if (scope.workspace_id != workspace_id)
      return tool_error(kGraphReadFailed, "Saved graph results must belong to the current agent run's workspace.");
    Json ids = Json::array();
    for (const LocalGraphNode* node : matched) ids.push_back(node->row.node_id);
    // Keeps the filters beside the ids, as null when none were given. read_result passes this text
    // to saved_node_ids, so a change of its shape has to be made on both sides.
    const std::string saved =
        common::to_compact(Json{{"filters", filters ? *filters : Json(nullptr)}, {"nodeIds", std::move(ids)}});
    // A failed write fails the whole call, so the answer never announces a saved result that was
    // not stored.
    if (auto stored = put_working_memory_entry(call, scope, *save_as, "node_set", saved); !stored)
      return std::unexpected(stored.error());
  }

  std::string text(kLocalSource);
  text += "Workspace: " + workspace_id + "\n";
  text += "Matched nodes: " + std::to_string(matched.size()) + "\n";
  if (save_as) text += "Saved result: " + *save_as + " (read lazily with graph_read_result)\n";
  if (mode == "handle")
    return tool_text_result(text, Json{{"matchedNodes", matched.size()}, {"savedResult", *save_as}});

  // The offset is clamped first, so the subtraction on the next line cannot wrap and an offset
  // past the end gives an empty page. With 120 matches, offset 100 and limit 50, begin is 100 and
  // end is 120.
  const size_t begin = std::min<size_t>(offset, matched.size());
  const size_t end = begin + std::min<size_t>(limit, matched.size() - begin);
  text += "Returned nodes: " + std::to_string(end - begin) + " (offset=" + std::to_string(offset) +
          ", limit=" + std::to_string(limit) + ")\n\n";
  for (size_t i = begin; i < end; ++i) text += summary_line(*matched[i]);
  return tool_text_result(text);
}

// Loads the saved ids, joins them to the current nodes, narrows them by content_query and prints
// one page under a character budget shared by all of its contents.
ToolOutcome read_result(const ToolCall& call) {
  auto name = read_arg_string(call.arguments, "name");
  if (!name) return tool_error(kInvalidParams, "name is required");
  GraphReader reader(call.context);
  const WorkingMemoryScope scope = TRY_TOOL(working_memory_scope(reader, call));
  auto entry = TRY_TOOL(get_working_memory_entry(call, scope, *name));
  if (!entry) return tool_error(kGraphReadFailed, "Saved graph result '" + *name + "' not found.");
  // Working memory holds entries of other kinds under names too, and only a "node_set" has a value
  // that can be read as node ids.
  if (entry->kind != "node_set")
    return tool_error(kGraphReadFailed, "Working-memory value '" + *name + "' is not a graph result.");
  auto ids = saved_node_ids(entry->value_json);
  if (!ids) return tool_error(kGraphReadFailed, ids.error());

  // Nodes are read afresh on each call, so summaries and contents are current, and the matches
  // come from the run's workspace rather than from an argument.
  const std::vector<LocalGraphNode>& nodes = *TRY_TOOL(reader.nodes(scope.workspace_id));
  std::unordered_map<std::string_view, const LocalGraphNode*> by_id;
  for (const LocalGraphNode& node : nodes) by_id.emplace(node.row.node_id, &node);

  const std::optional<std::string> content_query =
      read_arg_string(call.arguments, "content_query").transform(common::unicode_case::to_lower);
  std::vector<const LocalGraphNode*> matched;
  // Walks the ids in their saved order, which keeps offsets steady between calls. An id whose node
  // is no longer in the workspace is skipped and not counted as matched.
  for (const std::string& id : *ids) {
    auto found = by_id.find(id);
    if (found == by_id.end()) continue;
    const LocalGraphNode& node = *found->second;
    // A node is dropped only when neither its content nor its summary holds the text. Both sides
    // are lowered the same way, so case does not matter.
    if (content_query &&
        common::unicode_case::to_lower(payload_content(node.payload)).find(*content_query) == std::string::npos &&
        common::unicode_case::to_lower(node_summary(node)).find(*content_query) == std::string::npos)
      continue;
    matched.push_back(&node);
  }

  const uint64_t offset = read_arg_u64(call.arguments, "offset").value_or(0);
  const uint64_t limit = std::min(read_arg_u64(call.arguments, "limit").value_or(kDefaultReadLimit), kMaxReadLimit);
  const bool include_content = read_arg_flag(call.arguments, "include_content").value_or(true);
  const uint64_t content_chars =
      std::min(read_arg_u64(call.arguments, "max_content_length").value_or(kDefaultContentChars), kMaxContentChars);
  const size_t begin = std::min<uint64_t>(offset, matched.size());
  const size_t end = begin + std::min<uint64_t>(limit, matched.size() - begin);

  std::string text = "Source: saved Quillbay graph result\n";
  text += "Result: " + *name + "\n";
  text += "Matched nodes: " + std::to_string(matched.size()) + "\n";
  text += "Returned nodes: " + std::to_string(end - begin) + " (offset=" + std::to_string(offset) +
          ", limit=" + std::to_string(limit) + ")\n";
  // Characters written so far, counted as they are appended.
  size_t written = common::utf8::char_count(text);
  // Everything added after the header must go through here: text and written have to grow
  // together, or the budget tests below work from a wrong count.
  auto append = [&](const std::string& part) {
    text += part;
    written += common::utf8::char_count(part);
  };
  Json returned = Json::array();
  // A content cut by the budget leaves room for what follows it up to the next node's "budget
  // exhausted" line (the cut's marker, that node's summary and the line), so the final cut keeps
  // the line that says why the later contents are missing.
  auto room_after = [&](size_t i) -> size_t {
    // The added 1 is the newline written after the content, and the 2 further down is the pair of
    // newlines around the next summary. With a next summary of 100 characters the reserve is 15 +
    // 1 + 100 + 2 + 27 = 145.
    size_t reserve = common::utf8::char_count(kTruncatedMarker) + 1;
    if (i + 1 < end)
      reserve += common::utf8::char_count(node_summary(*matched[i + 1])) + 2 + kBudgetExhausted.size();
    return reserve;
  };
  bool spent = false;
  for (size_t i = begin; i < end; ++i) {
    const LocalGraphNode& node = *matched[i];
    // Recorded before any budget test, so the returned ids cover the whole page even when some
    // contents are left out.
    returned.push_back(node.row.node_id);
    append("\n" + node_summary(node) + "\n");
    if (!include_content) continue;
    const size_t reserve = spent || written >= kReadResultBudget ? 0 : room_after(i);
    // This test also keeps the subtraction below from wrapping. With 19000 characters written and
    // a reserve of 145, the room is 855.
    if (!spent && written + reserve < kReadResultBudget) {
      const uint64_t budget_room = kReadResultBudget - written - reserve;
      const std::string content = payload_content(node.payload);
      // Only a cut made by the shared budget ends the contents. A content cut by its own
      // max_content_length leaves spent false, and the next node still gets its turn.
      spent = budget_room < content_chars && common::utf8::char_count(content) > budget_room;
      append(truncate_chars(content, static_cast<uint32_t>(std::min<uint64_t>(budget_room, content_chars))) + "\n");
    } else {
      // Stays set for the rest of the page, so a short later content is not printed even if it
      // would fit.
      spent = true;
      append(std::string(kBudgetExhausted));
    }
  }
  // The loop budgets contents but not summaries, so this last cut is what holds the text to the
  // budget when summaries alone run long.
  return tool_text_result(truncate_chars(text, kReadResultBudget),
                          Json{{"limit", limit},
                               {"matchedNodes", matched.size()},
                               {"name", *name},
                               {"offset", offset},
                               {"returnedNodeIds", std::move(returned)}});
}

ToolOutcome read_node(const ToolCall& call) {
  const std::string node_id = TRY_TOOL(required_node_id(call));
  // Only a node of the call's workspace is shown; any other reads as one that does not exist.
  const std::string workspace_id = TRY_TOOL(get_workspace_id(call));
  GraphReader reader(call.context);
  // Must come before the payload is read, because node_payload takes only the id and knows nothing
  // of the workspace.
  TRY_TOOL(reader.require_in_workspace(node_id, workspace_id));
  const Json payload = TRY_TOOL(reader.node_payload(node_id));

  const bool include_tool_calls = read_arg_flag(call.arguments, "include_tool_calls").value_or(false);
  // Works from the full payload and leaves it untouched, as the lines below still read their
  // fields from it. The same reduced form goes into both the text and the structured result.
  Json shown = sanitize_node_payload(payload, include_tool_calls);
  std::string text(kLocalSource);
  text += "Node: " + node_id + "\n";
  text += "Workspace: " + payload_workspace(payload).value_or("-") + "\n";
  text += "Role: " + non_blank_string(payload, "role").value_or("unknown") + "\n";
  text += "Status: " + non_blank_string(payload, "status").value_or("unknown") + "\n";
  text += "Parent: " + payload_parent(payload).value_or("-") + "\n";
  text += "Thread: " + payload_thread(payload).value_or("-") + "\n";
  text += "Output commit: " + payload_output_commit(payload).value_or("-") + "\n";
  text += "\nContent:\n" +
          truncate_chars(payload_content(payload), read_arg_short_count(call.arguments, "max_content_length"));
  text += "\n\nLocal payload:\n" + common::to_pretty(shown);
  // The payload is moved out here, so it has to be printed into the text first.
  return tool_text_result(text, Json{{"node", std::move(shown)}});
}

}  // namespace

// These names are what agents call. query's answer mentions graph_read_result by name, so renaming
// that tool means changing the text there too.
void register_graph_tools(ToolTable& table) {
  table.add_blocking("get_graph_overview", overview);
  table.add_blocking("graph_locate", locate);
  table.add_blocking("graph_query", query);
  table.add_blocking("graph_read_result", read_result);
  table.add_blocking("graph_read_node", read_node);
}

}  // namespace mcp
