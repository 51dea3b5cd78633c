// The argument readers and text helpers every tool shares.
//
// Arguments are read leniently: a member of the wrong JSON type counts as absent. Five kinds:
//   trimmed text  a string, Unicode white space removed at both ends; absent when empty after that
//   plain text    a string exactly as sent (an empty string is present)
//   count         an integer >= 0 written without fraction or exponent, as unsigned 64 bits
//   short count   the same, keeping only its low 32 bits (4294967296 reads as 0)
//   flag          true or false
// Each reader takes the call's arguments (none, or a value that is not an object, makes every
// argument absent) and the key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "mcp/jsonrpc.h"

namespace mcp {

using Arguments = std::optional<common::Json>;

std::optional<std::string> read_arg_string(const Arguments& arguments, std::string_view key);
std::optional<std::string> read_arg_plain(const Arguments& arguments, std::string_view key);
std::optional<uint64_t> read_arg_u64(const Arguments& arguments, std::string_view key);
std::optional<uint32_t> read_arg_short_count(const Arguments& arguments, std::string_view key);
std::optional<bool> read_arg_flag(const Arguments& arguments, std::string_view key);

// The text cut to max_chars characters (Unicode scalar values, not bytes) followed by
// "\n...[truncated]", or the text unchanged when it is no longer or there is no maximum.
std::string truncate_chars(std::string_view text, std::optional<uint32_t> max_chars);

// The current UTC time as "YYYY-MM-DDTHH:MM:SS.mmmZ".
std::string mcp_timestamp_string();

// {"content": [{"text": text, "type": "text"}]}: a tool's text result.
common::Json tool_text_result(std::string_view text);
// The same with a "metadata" object beside the content.
common::Json tool_text_result(std::string_view text, common::Json metadata);
// The response carrying the text result for the id.
JsonRpcResponse tool_text_response(common::Json id, std::string_view text);

// The call id the orchestration tools key repeated calls by: a string id as it is, any other id
// as its compact JSON text (7 gives "7").
std::string call_id_text(const common::Json& id);

}  // namespace mcp
