// The tool catalogue: the answer to "tools/list", the same 22 tools for every caller and request,
// each with its name, the description its model reads and the JSON Schema of its arguments. The
// result is {"tools": [...]} in catalogue order, every object's keys sorted, with no cursor.
//
// "tools/call" also accepts "register_artifact", a second name of "show_output" that the list does
// not show.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "common/json.h"
#include "mcp/jsonrpc.h"

namespace mcp {

inline constexpr std::string_view kArtifactAlias = "register_artifact";

// The 22 tool names in catalogue order.
std::span<const std::string_view> catalogue_tool_names();

// The tool a "tools/call" name reaches: a catalogue name as it is, the alias as "show_output";
// none for any other text (names are compared byte for byte).
std::optional<std::string_view> routed_tool(std::string_view name);

// The result object of "tools/list", built once.
const common::Json& tool_catalogue();

// The response to "tools/list" for the id; the request's params are not looked at.
JsonRpcResponse handle_tools_list(common::Json id);

}  // namespace mcp
