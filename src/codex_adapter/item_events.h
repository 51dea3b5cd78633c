// The mapping from the app-server's items and notifications to the application's agent events:
// the tool events of tool-like items, the usage record, the classification of provider errors and
// the ids read out of replies. Pure functions: they build values and never write anything.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "codex_adapter/adapter_error.h"
#include "common/json.h"

namespace codex_adapter {

// Output streamed so far per item id, as JSON strings (the turn appends every output delta).
using ToolOutputByItem = std::map<std::string, common::Json, std::less<>>;

// The "tool_use" (completed false) or "tool_result" (completed true) event of a tool-like item
// ("commandExecution", "fileChange", "mcpToolCall", "webSearch", "dynamicToolCall",
// "imageGeneration", "collabAgentToolCall"), without its timestamp; none for any other item, or
// one whose "type" is not a string. Every event ends with "item_type", "provider_item_id" (the
// item's string "id", else null) and "provider_item" (the item unchanged). Members written "A,
// else B" take A whenever it is present, null included.
std::optional<common::Json> map_tool_event(const common::Json& item, bool completed, const ToolOutputByItem& tool_output_by_item);

// "{server}.{tool}" when both are non-empty strings, the tool alone without a usable server,
// "mcpToolCall" without a usable tool.
std::string map_mcp_tool_name(const common::Json& item);

// The value with "timestamp" set to now (replacing any), when it is an object; else unchanged.
common::Json with_timestamp(common::Json value);

// params.turn.id when it is a string.
std::optional<std::string> extract_turn_id(const common::Json& params);

// response.thread.id when it is a string (empty accepted); else "codex_protocol_error" with
// "Codex response did not include thread.id: {compact response}".
AdapterResult<std::string> extract_thread_id(const common::Json& response);

// The eleven-member usage record of a token-usage object: the "last" and "total" counts and the
// context window, camelCase members winning over snake_case ones, values copied unchanged.
common::Json map_usage(const common::Json& token_usage);

// {"provider_error_code", "provider_error_message"} for an error text: usage limit, auth, rate
// limit, else "provider_error"; the message is the text inside message="…" when present.
common::Json classify_provider_error(std::string_view message);

}  // namespace codex_adapter
