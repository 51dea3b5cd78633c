/*
 * Answers two questions about the commits behind graph nodes: who last changed the lines of a
 * file, and what differs between the commits of two nodes. Each handler reads its arguments, loads
 * the node views through own_workspace_view, takes repository and commit from those views, and
 * only then calls the git layer. The outcome goes out in two forms, a short capped text and
 * uncapped JSON metadata beside the views. Every call builds its own GraphReader, so the handlers
 * share no state.
 */
#include "mcp/blame_diff_tools.h"

#include "git/blame.h"
#include "git/diff.h"
#include "mcp/node_view.h"
#include "mcp/stored_paths.h"
#include "mcp/tool_args.h"
#include "mcp/tool_errors.h"

namespace mcp {

using common::Json;

namespace {

// Both caps shorten the text only; the metadata is not cut by them.
constexpr size_t kBlameLinesShown = 10;
constexpr size_t kDiffFilesShown = 20;

// The node's view (payload with its repository), refused unless the node's row belongs to the
// call's workspace; a node of another workspace reads as one that does not exist.
GraphResult<Json> own_workspace_view(GraphReader& reader, const ToolCall& call, const std::string& node_id) {
  const std::string workspace_id = TRY_TOOL(get_workspace_id(call));
  // This check must stay ahead of the metadata read: it is what keeps the view of another
  // workspace's node from being returned.
  TRY_TOOL(reader.require_in_workspace(node_id, workspace_id));
  return reader.node_metadata(node_id);
}

ToolOutcome blame(const ToolCall& call) {
  auto node_id = read_arg_plain(call.arguments, "node_id");
  auto file_path = read_arg_plain(call.arguments, "file_path");
  if (!node_id || !file_path) return tool_error(kInvalidParams, "node_id and file_path are required");
  GraphReader reader(call.context);
  Json view = TRY_TOOL(own_workspace_view(reader, call, *node_id));
  auto repo = node_repository(view);
  if (!repo) return tool_error(kGraphReadFailed, "Could not resolve git repository path for this node.");
  auto commit = node_commit(view);
  if (!commit) return tool_error(kGraphReadFailed, "This node does not have a finalized git commit.");
  auto blamed = git_workspace::git_compute_blame(*repo, *commit, *file_path);
  if (!blamed) return tool_error(kGraphReadFailed, blamed.error());

  const size_t count = blamed->entries.size();
  std::string text = "Blame for " + *file_path + " (node " + *node_id + ")\n";
  text += "Commit: " + *commit + "\n";
  text += "Total lines: " + std::to_string(count) + "\n";
  text += "Entries: " + std::to_string(count) + "\n";
  // With 12 entries the text gets the first 10 and the truncation line; with exactly 10 it gets
  // all of them and no such line.
  for (size_t i = 0; i < count && i < kBlameLinesShown; ++i) {
    const git_workspace::GitBlameEntry& entry = blamed->entries[i];
    text += "- lines " + std::to_string(entry.line_start) + "-" + std::to_string(entry.line_end) + ": " +
            entry.author_node_id + (entry.is_base ? " (base)" : "") + "\n";
  }
  if (count > kBlameLinesShown) text += "... (truncated)\n";
  return tool_text_result(text, Json{{"blame", Json(json_fields::writer::to_json(*blamed))}, {"node", std::move(view)}});
}

// A count member of the diff's "stats", 0 when it is not a non-negative integer.
std::string stat_of(const Json& stats, std::string_view key) {
  auto value = stats.find(key);
  // The sign is tested on signed values only, because a very large unsigned count read as int64_t
  // could look negative and show as 0. So 7 gives "7", while -3, 2.5 and the string "7" give "0".
  if (value == stats.end() || !value->is_number_integer() || (!value->is_number_unsigned() && value->get<int64_t>() < 0))
    return "0";
  return std::to_string(value->get<uint64_t>());
}

// A missing or non-text member becomes an empty string, so a file entry without a status still
// gets its line, as in "- a.txt ()".
std::string text_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return "";
  auto value = object.find(key);
  return value != object.end() && value->is_string() ? value->get<std::string>() : "";
}

ToolOutcome diff(const ToolCall& call) {
  auto from_id = read_arg_plain(call.arguments, "from_node_id");
  auto to_id = read_arg_plain(call.arguments, "to_node_id");
  if (!from_id || !to_id) return tool_error(kInvalidParams, "from_node_id and to_node_id are required");
  GraphReader reader(call.context);
  Json from_view = TRY_TOOL(own_workspace_view(reader, call, *from_id));
  Json to_view = TRY_TOOL(own_workspace_view(reader, call, *to_id));
  auto repo = node_repository(to_view);
  if (!repo) return tool_error(kGraphReadFailed, "Could not resolve git repository path for diff.");
  // A node without a commit and one whose commit is empty text both end up as "", so the single
  // test below refuses either.
  const std::string from_commit = node_commit(from_view).value_or("");
  const std::string to_commit = node_commit(to_view).value_or("");
  if (from_commit.empty() || to_commit.empty())
    return tool_error(kGraphReadFailed, "Both nodes must resolve to git commits before diffing.");

  Json diff_json;
  if (auto file_path = read_arg_plain(call.arguments, "file_path")) {
    auto file = git_workspace::diff_file_between_commits(*repo, from_commit, to_commit, *file_path);
    if (!file) return tool_error(kDiffFailed, file.error());
    diff_json = Json(json_fields::writer::to_json(*file));
  } else {
    // The flag is read for a whole diff only and counts as false when absent; a call that names a
    // file never consults it.
    const bool include_content = read_arg_flag(call.arguments, "include_content").value_or(false);
    auto whole = git_workspace::diff_commits(*repo, from_commit, to_commit, include_content);
    if (!whole) return tool_error(kDiffFailed, whole.error());
    diff_json = Json(json_fields::writer::to_json(*whole));
  }

  std::string text = "From commit: " + from_commit + "\nTo commit: " + to_commit + "\n";
  // The JSON has a different shape for one file than for a whole diff, so "stats" and "files" are
  // looked up and their lines left out when absent.
  if (auto stats = diff_json.find("stats"); stats != diff_json.end() && stats->is_object())
    text += "Files: +" + stat_of(*stats, "files_added") + " ~" + stat_of(*stats, "files_modified") + " -" +
            stat_of(*stats, "files_deleted") + "\n";
  if (auto files = diff_json.find("files"); files != diff_json.end() && files->is_array()) {
    for (size_t i = 0; i < files->size() && i < kDiffFilesShown; ++i)
      text += "- " + text_member((*files)[i], "path") + " (" + text_member((*files)[i], "status") + ")\n";
    if (files->size() > kDiffFilesShown) text += "... (truncated)\n";
  }
  // The moves come last because the text above is built by reading diff_json in place.
  return tool_text_result(text, Json{{"diff", std::move(diff_json)}, {"from", std::move(from_view)}, {"to", std::move(to_view)}});
}

}  // namespace

// The names must match the entries in the catalogue, since routed_tool yields the catalogue's
// spelling of a called name.
void register_blame_diff_tools(ToolTable& table) {
  table.add_blocking("graph_blame", blame);
  table.add_blocking("graph_diff", diff);
}

}  // namespace mcp
