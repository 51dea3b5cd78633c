// The prompt template tools: "list_prompt_templates" (optionally one kind) and
// "get_prompt_template" (one template by id or label, in any spelling that normalises to its id).
// Both answer a text result holding JSON indented by two, keys sorted.
//
//   "kind" not empty, "node" or "orchestration" (trimmed, lower-cased)  -32602 "kind must be node or orchestration"
//   "template_id" missing or not a string                              -32602 "Missing template_id"
//   "template_id" without a canonical form                             -32602 "template_id is invalid"
//   no template with that id                                           -32602 "Unknown template {as sent}"
//   the stored list cannot be read or parsed                           -32001 the reason
#pragma once

#include <optional>
#include <string_view>

#include "db/store.h"
#include "mcp/tool_call.h"
#include "mcp/tool_table.h"

namespace mcp {

// The two tools' answers over a store.
ToolOutcome list_prompt_templates(db::Store& store, std::optional<std::string_view> kind);
ToolOutcome get_prompt_template(db::Store& store, std::string_view template_id);

void register_prompt_template_tools(ToolTable& table);

}  // namespace mcp
