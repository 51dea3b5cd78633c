/*
 * Loads graph nodes from the local store, parses or scans their payloads, and derives what the
 * tools show from them. Queries go through read_store; the rows become nodes, and GraphReader
 * keeps each workspace's listing for the length of its life. Its single-node reads build on one
 * another: node_metadata calls node_payload, which takes the stored payload, learns the workspace
 * from it and then prefers the listed form. The functions after the reader's methods mostly work
 * on payloads already loaded and do not touch the store.
 */
#include "mcp/node_view.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "common/ascii_case.h"
#include "common/json_members.h"
#include "common/json_scan.h"
#include "common/utf8.h"
#include "db/nodes/nodes.h"
#include "db/store.h"
#include "db/workspaces/workspaces.h"
#include "mcp/tool_args.h"
#include "mcp/tool_errors.h"

namespace mcp {

using common::Json;

namespace {

using common::member;

constexpr uint32_t kSummaryContentChars = 140;

// fn(ReadTx&) in one read of the store the call was handed.
template <class F>
auto read_store(const ToolContext& context, F&& fn) -> std::invoke_result_t<F&, db::ReadTx&> {
  // A store that is not open reaches callers as an ordinary failed read, so a listing reports
  // "Failed to read local graph nodes: the local store is not open".
  db::Store* store = context.store.get();
  if (!store) return fail("the local store is not open");
  return store->read(fn);
}

// Matches "tool" anywhere in the text, so "tool_call", "ToolResult" and "mytools" all count.
bool contains_tool_ascii_insensitive(std::string_view type) {
  return common::ascii_lower(type).find("tool") != std::string::npos;
}

}  // namespace

std::optional<std::string> non_blank_string(const Json& payload, std::string_view key) {
  const Json* value = member(payload, key);
  if (!value || !value->is_string()) return std::nullopt;
  const std::string& text = value->get_ref<const std::string&>();
  if (common::utf8::trim(text).empty()) return std::nullopt;
  return text;
}

std::optional<std::string> first_non_blank_string(const Json& payload, std::initializer_list<std::string_view> keys) {
  // A blank value does not stop the search: {"workspaceId": " ", "workspace_id": "w1"} gives "w1".
  // The lookups of the node filters differ here, as they stop at the first key present.
  for (std::string_view key : keys)
    if (auto value = non_blank_string(payload, key)) return value;
  return std::nullopt;
}

std::optional<std::string> payload_workspace(const Json& payload) {
  return first_non_blank_string(payload, {"workspaceId", "workspace_id"});
}
std::optional<std::string> payload_parent(const Json& payload) {
  return first_non_blank_string(payload, {"parentId", "parent_id"});
}
std::optional<std::string> payload_thread(const Json& payload) {
  return first_non_blank_string(payload, {"threadId", "thread_id"});
}
std::optional<std::string> payload_output_commit(const Json& payload) {
  return first_non_blank_string(payload, {"output_commit_sha", "git_commit_sha", "gitCommitSha"});
}
std::string payload_content(const Json& payload) {
  const Json* content = member(payload, "content");
  return content && content->is_string() ? content->get<std::string>() : std::string();
}

// Listings and single-node reads both parse through here, so a bad payload gives the same error
// whichever way the node was reached.
GraphResult<Json> parse_node_payload(std::string_view node_id, std::string_view payload_text) {
  auto parsed = common::parse_json(payload_text);
  if (!parsed)
    return tool_error(kInvalidStoredPayload,
                      "Invalid local payload for node " + std::string(node_id) + ": " + parsed.error());
  return std::move(*parsed);
}

GraphResult<std::vector<LocalGraphNode>> local_nodes_for_workspace(const ToolContext& context,
                                                                   std::string_view workspace_id) {
  auto rows = read_store(context, [&](db::ReadTx& tx) { return db::nodes::list_local_nodes_for_workspace(tx, workspace_id); });
  if (!rows) return tool_error(kGraphReadFailed, "Failed to read local graph nodes: " + rows.error());
  std::vector<LocalGraphNode> nodes;
  nodes.reserve(rows->size());
  for (db::LocalNodeRow& row : *rows) {
    auto payload = parse_node_payload(row.node_id, row.payload);
    if (!payload) return std::unexpected(std::move(payload).error());
    // The row may be moved only now: parse_node_payload has just read its id and payload text, and
    // its error message needs the id.
    nodes.push_back(LocalGraphNode{std::move(row), std::move(*payload)});
  }
  return nodes;
}

GraphResult<std::vector<ScannedGraphNode>> scan_local_nodes_for_workspace(const ToolContext& context,
                                                                          std::string_view workspace_id) {
  // The order matters: the loop below takes the first non-blank result, so "threadId" has to
  // precede "thread_id" to agree with payload_thread.
  static constexpr std::array<std::string_view, 2> kThreadKeys = {"threadId", "thread_id"};
  auto rows = read_store(context, [&](db::ReadTx& tx) { return db::nodes::list_local_nodes_for_workspace(tx, workspace_id); });
  if (!rows) return tool_error(kGraphReadFailed, "Failed to read local graph nodes: " + rows.error());
  std::vector<ScannedGraphNode> nodes;
  nodes.reserve(rows->size());
  for (db::LocalNodeRow& row : *rows) {
    auto threads = common::scan_json_top_level_strings(row.payload, kThreadKeys);
    if (!threads)
      return tool_error(kInvalidStoredPayload, "Invalid local payload for node " + row.node_id + ": " + threads.error());
    // The first non-blank of the two, as payload_thread reads the parsed payload.
    std::optional<std::string> thread;
    for (auto& value : *threads)
      if (value && !common::utf8::trim(*value).empty()) {
        thread = std::move(value);
        break;
      }
    nodes.push_back(ScannedGraphNode{std::move(row), std::move(thread)});
  }
  return nodes;
}

GraphReader::GraphReader(ToolContext context) : context_(std::move(context)) {}

// The pointer refers into listings_. Inserting into a std::map leaves its other elements in place,
// and no method erases one, so the pointer stays good through later calls for other workspaces,
// until the reader is destroyed. A failed load is stored like a successful one, so it is not
// retried.
GraphResult<const std::vector<LocalGraphNode>*> GraphReader::nodes(std::string_view workspace_id) {
  auto loaded = listings_.find(workspace_id);
  if (loaded == listings_.end())
    loaded = listings_.emplace(std::string(workspace_id), local_nodes_for_workspace(context_, workspace_id)).first;
  // The error is copied, not moved, so that the stored listing can report it again on the next
  // call.
  if (!loaded->second) return std::unexpected(loaded->second.error());
  return &*loaded->second;
}

GraphResult<Json> GraphReader::stored_payload(std::string_view node_id) {
  auto stored = read_store(context_, [&](db::ReadTx& tx) { return db::nodes::get_local_node_payload(tx, node_id); });
  if (!stored)
    return tool_error(kGraphReadFailed, "Failed to read local node " + std::string(node_id) + ": " + stored.error());
  // Two layers are checked in turn: the outer result carries a store failure, the inner optional
  // says whether there is a payload at all. Only after both may the text be dereferenced.
  if (!*stored) return node_not_found(node_id);
  return parse_node_payload(node_id, **stored);
}

// The stored payload has to be read first, because it names the workspace whose listing is
// searched. A failure of that first read is returned, while a failure of the listing is not. The
// first call for a workspace costs a load of all its listed nodes; later calls on the same reader
// only search them.
GraphResult<Json> GraphReader::node_payload(std::string_view node_id) {
  Json payload = TRY_TOOL(stored_payload(node_id));
  auto workspace = payload_workspace(payload);
  if (!workspace) return payload;
  // The listed form carries the node's current columns; a listing that cannot be read leaves the
  // payload as read.
  auto listed = nodes(*workspace);
  if (!listed) return payload;
  for (const LocalGraphNode& node : **listed)
    if (node.row.node_id == node_id) return node.payload;
  return payload;
}

// The answer is the row's own workspace_id, not what payload_workspace would read from the
// payload, so the check in require_in_workspace does not depend on the payload's keys.
GraphResult<std::optional<std::string>> GraphReader::node_row_workspace(std::string_view node_id) {
  auto found = read_store(context_, [&](db::ReadTx& tx) -> Result<std::optional<std::string>> {
      auto row = TRY(db::nodes::get_local_node_workspace_and_payload(tx, node_id));
      // An absent node is a successful read with no value, which keeps it apart from a store
      // failure.
      if (!row) return std::nullopt;
      return std::move(row->workspace_id);
  });
  if (!found)
    return tool_error(kGraphReadFailed, "Failed to read local node " + std::string(node_id) + ": " + found.error());
  return std::move(*found);
}

GraphResult<std::monostate> GraphReader::require_in_workspace(std::string_view node_id, std::string_view workspace_id) {
  // An empty optional is unequal to any string, even an empty one, so a node without a live row is
  // refused by this same comparison.
  if (TRY_TOOL(node_row_workspace(node_id)) != workspace_id) return node_not_found(node_id);
  return std::monostate{};
}

GraphResult<Json> GraphReader::node_metadata(std::string_view node_id) {
  Json payload = TRY_TOOL(node_payload(node_id));
  std::optional<std::string> repo = first_non_blank_string(payload, {"git_repo_path", "repo_path", "local_repo_path"});
  if (!repo)
    if (const Json* execution = member(payload, "execution_data"))
      repo = first_non_blank_string(*execution, {"git_repo_path", "repo_path", "worktree_path"});
  if (!repo) {
    auto workspace_id = payload_workspace(payload);
    if (!workspace_id) return payload;
    auto workspace = read_store(context_, [&](db::ReadTx& tx) { return db::workspaces::get_local_workspace_by_id(tx, *workspace_id); });
    // A failed read and a workspace that is not stored end alike: the repository is an addition,
    // and its absence does not fail the call.
    if (!workspace || !*workspace) return payload;
    const db::LocalWorkspaceRow& row = **workspace;
    // Tests whether a column is set, not whether it is blank: an empty local_repo_path wins over a
    // filled folder_path, unlike the payload keys above, where blanks are skipped.
    if (row.local_repo_path) repo = row.local_repo_path;
    else if (row.folder_path) repo = row.folder_path;
    else if (row.repo_path) repo = row.repo_path;
    if (!repo) return payload;
  }
  // Whichever key or column supplied the path, it ends up under this one key, replacing a blank
  // value there, so callers need to read only "git_repo_path".
  if (payload.is_object()) payload["git_repo_path"] = *repo;
  return payload;
}

std::unexpected<PendingError> node_not_found(std::string_view node_id) {
  return tool_error(kGraphReadFailed, "Node " + std::string(node_id) + " was not found in the local Quillbay database.");
}

// The reader lives for this call only, and its listings go with it. A caller that needs several
// nodes of one workspace should keep a GraphReader, or the whole listing is loaded again each
// time.
GraphResult<Json> local_node_payload(const ToolContext& context, std::string_view node_id) {
  return GraphReader(context).node_payload(node_id);
}

GraphResult<Json> local_node_metadata(const ToolContext& context, std::string_view node_id) {
  return GraphReader(context).node_metadata(node_id);
}

Json sanitize_node_payload(Json payload, bool include_tool_calls) {
  if (include_tool_calls || !payload.is_object()) return payload;
  if (auto execution = payload.find("execution_data"); execution != payload.end() && execution->is_object()) {
    if (auto timeline = execution->find("timeline"); timeline != execution->end() && timeline->is_array()) {
      Json kept = Json::array();
      // Entries that stay are moved into a new array in their old order, which then replaces the
      // timeline. An entry without a string "type" is kept.
      for (Json& entry : *timeline) {
        const Json* type = member(entry, "type");
        if (type && type->is_string() && contains_tool_ascii_insensitive(type->get_ref<const std::string&>())) continue;
        kept.push_back(std::move(entry));
      }
      *timeline = std::move(kept);
    }
    // Runs whether or not there was a timeline. Erasing an absent key does nothing, so no test is
    // needed first.
    execution->erase("tool_calls");
    execution->erase("toolCalls");
  }
  payload.erase("tool_calls");
  payload.erase("toolCalls");
  return payload;
}

std::string node_summary(const LocalGraphNode& node) {
  const Json& payload = node.payload;
  std::string content = payload_content(payload);
  // Done before trimming and cutting, so line feeds at either end become spaces that the trim
  // removes and do not use up the character limit.
  std::replace(content.begin(), content.end(), '\n', ' ');
  return "- " + node.row.node_id + " role=" + non_blank_string(payload, "role").value_or("unknown") +
         " status=" + non_blank_string(payload, "status").value_or("unknown") +
         " parent=" + payload_parent(payload).value_or("-") + " thread=" + payload_thread(payload).value_or("-") +
         " commit=" + payload_output_commit(payload).value_or("-") +
         " content=" + truncate_chars(common::utf8::trim(content), kSummaryContentChars);
}

// The first three keys are those of payload_output_commit, so a node's own output wins over the
// commit it started from. A node with only "base_commit_sha" has a commit here, yet node_summary
// prints "commit=-" for it.
std::optional<std::string> node_commit(const Json& payload) {
  return first_non_blank_string(payload, {"output_commit_sha", "git_commit_sha", "gitCommitSha", "commit_sha",
                                          "base_commit_sha", "baseCommitSha"});
}

std::expected<std::vector<std::string>, std::string> saved_node_ids(std::string_view stored_value) {
  auto parsed = common::parse_json(stored_value);
  if (!parsed) return std::unexpected("Saved graph result is invalid: " + parsed.error());
  const Json* ids = member(*parsed, "nodeIds");
  if (!ids || !ids->is_array()) return std::unexpected(std::string("Saved graph result has no nodeIds array."));
  std::vector<std::string> out;
  out.reserve(ids->size());
  for (const Json& id : *ids) {
    // One bad entry fails the whole set: ["a", 7] gives the error, not "a" alone. An empty array
    // is valid and gives an empty list.
    if (!id.is_string()) return std::unexpected(std::string("Saved graph result contains a non-string node ID."));
    out.push_back(id.get<std::string>());
  }
  return out;
}

}  // namespace mcp
