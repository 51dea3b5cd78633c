/*
 * Loads a workspace's commit graph from the store, keeps the commits that pass the filter, sorts
 * them by commit time and returns one page as text plus JSON metadata. The registered handler
 * turns the call's arguments into a CommitQuery, and query_commits does the rest in one
 * synchronous pass. Filtering comes before sorting and paging, so the offset and the matched count
 * refer to the filtered list.
 */
#include "mcp/commit_tools.h"

#include <algorithm>
#include <string>
#include <vector>

#include "db/store.h"
#include "graph/commit_import.h"
#include "mcp/node_filters.h"
#include "mcp/tool_args.h"
#include "mcp/tool_errors.h"

namespace mcp {

using common::Json;

namespace {

// The record's member when it is a string, else "-".
std::string_view text_or_dash(const Json& record, std::string_view key) {
  // The view returned for a string points into the record, so it must be used before the record is
  // moved or destroyed.
  auto found = record.find(key);
  return found != record.end() && found->is_string() ? std::string_view(found->get_ref<const std::string&>()) : "-";
}

template <class Row>
Json records_of(const std::vector<Row>& rows) {
  Json list = Json::array();
  for (const Row& row : rows) list.push_back(Json(db::to_json(row)));
  return list;
}

}  // namespace

ToolOutcome query_commits(const ToolContext& context, std::string_view workspace_id, const CommitQuery& query) {
  db::Store* store = context.store.get();
  if (!store) return tool_error(kGraphReadFailed, "Failed to read local commits: The store is not open.");
  auto graph = graph::list_local_commit_graph(*store, workspace_id);
  if (!graph) return tool_error(kGraphReadFailed, "Failed to read local commits: " + graph.error());

  // A filter that is not a non-empty object matches every commit, so only a real filter needs each
  // commit's record; the others write only the page's.
  const bool filtering = query.filters && query.filters->is_object() && !query.filters->empty();
  struct Matched {
    const db::LocalCommitRow* row;
    Json record;  // written when filtering, else for the page only
  };
  // Entries point at rows inside graph->commits, so the graph must stay alive and its commits
  // unchanged until the page is written.
  std::vector<Matched> matched;
  matched.reserve(graph->commits.size());
  for (const auto& row : graph->commits) {
    if (!filtering) {
      matched.push_back({&row, Json()});
      continue;
    }
    Json record(db::to_json(row));
    if (commit_matches_filters(record, query.filters)) matched.push_back({&row, std::move(record)});
  }
  // "committedAt" is the row's commit time exactly as written into the record.
  std::stable_sort(matched.begin(), matched.end(), [](const Matched& a, const Matched& b) {
    const auto& x = a.row->committed_at;
    const auto& y = b.row->committed_at;
    // With a time missing, a sorts first only if it alone lacks one; two commits without times
    // compare equal, which keeps the ordering strict as the sort requires.
    if (!x || !y) return !x && y;
    return *x < *y;
  });

  // Clamping the start first keeps the subtraction from wrapping and avoids adding offset and
  // limit, which could overflow. With 120 matches, offset 100 and limit 50 give 100 to 120; offset
  // 200 gives an empty page at 120.
  const size_t first = std::min<size_t>(query.offset, matched.size());
  const size_t last = first + std::min<size_t>(query.limit, matched.size() - first);
  std::string text = "Source: local Quillbay database\nWorkspace: " + std::string(workspace_id) +
                     "\nMatched commits: " + std::to_string(matched.size()) +
                     "\nReturned commits: " + std::to_string(last - first) + " (offset=" +
                     std::to_string(query.offset) + ", limit=" + std::to_string(query.limit) + ")\n\n";
  Json commits = Json::array();
  for (size_t i = first; i < last; ++i) {
    Json record = filtering ? std::move(matched[i].record) : Json(db::to_json(*matched[i].row));
    text.append("- ").append(text_or_dash(record, "sha"));
    text.append(" source=").append(text_or_dash(record, "sourceKind"));
    text.append(" node=").append(text_or_dash(record, "producedByNodeId"));
    text.append(" subject=").append(text_or_dash(record, "subject")).append("\n");
    // The move comes last because the text lines above read views into this record.
    commits.push_back(std::move(record));
  }
  Json metadata{{"commits", std::move(commits)}};
  if (query.include_parents) metadata["parents"] = records_of(graph->commit_parents);
  if (query.include_observations) metadata["observations"] = records_of(graph->commit_observations);
  return tool_text_result(text, std::move(metadata));
}

void register_commit_tools(ToolTable& table) {
  table.add_blocking("query_commits", [](const ToolCall& call) -> ToolOutcome {
    auto workspace = TRY_TOOL(get_workspace_id(call));
    CommitQuery query;
    // query.filters borrows from the call's arguments, which works because query_commits finishes
    // before the handler returns.
    if (call.arguments && call.arguments->is_object())
      if (auto found = call.arguments->find("filters"); found != call.arguments->end()) query.filters = &*found;
    query.limit = read_arg_short_count(call.arguments, "limit").value_or(50);
    query.offset = read_arg_short_count(call.arguments, "offset").value_or(0);
    query.include_parents = read_arg_flag(call.arguments, "include_parents").value_or(false);
    query.include_observations = read_arg_flag(call.arguments, "include_observations").value_or(false);
    return query_commits(call.context, workspace, query);
  });
}

}  // namespace mcp
