// Working memory: small named JSON values a run keeps between its steps, owned by the run's
// assistant node (the caller the run's secret names; no argument selects another owner) and kept
// in the store's working-memory table, at most 128 names per owner.
//
//   working_memory_put     "name", "value" (any JSON, null included)  "Stored working-memory value '{}' ({} bytes)."
//   working_memory_get     "name"      the value pretty-printed, or a saved graph result's node count
//   working_memory_list    —           names, kinds, sizes and update times, by name; never values
//   working_memory_delete  "name"      "Deleted working-memory value '{}'."
//
// Names are read trimmed (-32602 "name is required" when absent or blank) before anything else. A
// put's compact value (keys sorted) over 32768 bytes is refused before the caller is looked at
// (-32006 "Working-memory values are capped at 32768 bytes; save graph results by handle instead.").
// The store's refusals (name rule, owner, the 128-entry limit) and failures are -32006 with the
// store's text; a name with no entry is -32006 "Working-memory value '{}' not found.".
#pragma once

#include <string>

#include "db/working_memory/working_memory.h"
#include "mcp/node_view.h"
#include "mcp/tool_table.h"

namespace mcp {

// Whose working memory a call works on: the caller's node and the workspace its payload names.
struct WorkingMemoryScope {
  std::string owner_node_id;
  std::string workspace_id;
};

// -32602 "Working memory requires the current assistant node context." without a caller node;
// the node's payload read errors; -32006 "Node {} has no workspace." when it names none.
GraphResult<WorkingMemoryScope> working_memory_scope(GraphReader& reader, const ToolCall& call);

// One entry of the scope's owner, written (inserted or replaced) or read through the store; a
// refusal or failure is -32006 with the store's text.
GraphResult<void> put_working_memory_entry(const ToolCall& call, const WorkingMemoryScope& scope, std::string_view name,
                                           std::string_view kind, std::string_view value_json);
GraphResult<std::optional<db::OrchestrationMemoryRow>> get_working_memory_entry(const ToolCall& call,
                                                                                const WorkingMemoryScope& scope,
                                                                                std::string_view name);

void register_working_memory_tools(ToolTable& table);

}  // namespace mcp
