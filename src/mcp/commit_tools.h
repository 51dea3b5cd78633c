// "query_commits": the commits the application has recorded for a workspace (the one a
// "workspace_id" argument names, else the calling run's: tool_call.h), filtered, ordered and paged, optionally with the
// workspace's parent links and ref observations. Nothing is written.
//
// Filters match the commit record ({"sha", "subject", "authorName", ..., "totalDeletions"}) as
// commit_matches_filters does (node_filters.h). Order: "committedAt" as text, byte for byte,
// commits without one first, the store's order kept among equals. The page is "limit" (50 when
// absent) records from "offset" (0). The text lists the page; the metadata holds the page's
// records in "commits" and, when asked for, every parent link ("parents") and every observation
// ("observations") of the workspace, whatever the page.
//
//   no workspace                     -32602 "Missing workspace_id"
//   the commit graph cannot be read  -32006 "Failed to read local commits: {}"
#pragma once

#include <optional>
#include <string_view>

#include "common/json.h"
#include "mcp/tool_call.h"
#include "mcp/tool_context.h"
#include "mcp/tool_table.h"

namespace mcp {

struct CommitQuery {
  const common::Json* filters = nullptr;
  uint32_t limit = 50;
  uint32_t offset = 0;
  bool include_parents = false;
  bool include_observations = false;
};

ToolOutcome query_commits(const ToolContext& context, std::string_view workspace_id, const CommitQuery& query);

void register_commit_tools(ToolTable& table);

}  // namespace mcp
