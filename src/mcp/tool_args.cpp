/*
 * Helpers that read optional tool arguments and shape tool answers. The readers go through
 * argument_value and report a missing key and a wrong type alike as none, so a caller cannot tell
 * the two apart and must supply its own default or error. The result builders layer on one
 * another: the metadata and response forms both wrap the plain text result.
 */
#include "mcp/tool_args.h"

#include "common/clock.h"
#include "common/json_members.h"
#include "common/time_format.h"
#include "common/utf8.h"

namespace mcp {

using common::Json;

namespace {

// Arguments may be absent altogether; null then stands for "no such key" as well.
const Json* argument_value(const Arguments& arguments, std::string_view key) {
  return arguments ? common::member(*arguments, key) : nullptr;
}

}  // namespace

std::optional<std::string> read_arg_string(const Arguments& arguments, std::string_view key) {
  const Json* value = argument_value(arguments, key);
  if (!value || !value->is_string()) return std::nullopt;
  // Trims first and then treats blank text as absent: "  a " gives "a" and "   " gives none.
  // read_arg_plain keeps both as sent.
  std::string_view trimmed = common::utf8::trim(value->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> read_arg_plain(const Arguments& arguments, std::string_view key) {
  const Json* value = argument_value(arguments, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<uint64_t> read_arg_u64(const Arguments& arguments, std::string_view key) {
  const Json* value = argument_value(arguments, key);
  if (!value) return std::nullopt;
  // The parser keeps integers written without fraction or exponent as integers; every other
  // number is a float.
  if (value->is_number_unsigned()) return value->get<uint64_t>();
  // Covers non-negative values held as signed integers, as Json built in code from an int is; the
  // sign test keeps -1 from turning into a huge count.
  if (value->is_number_integer() && value->get<int64_t>() >= 0) return static_cast<uint64_t>(value->get<int64_t>());
  return std::nullopt;
}

std::optional<uint32_t> read_arg_short_count(const Arguments& arguments, std::string_view key) {
  auto count = read_arg_u64(arguments, key);
  if (!count) return std::nullopt;
  // Keeps the low 32 bits and does not clamp: 4294967301, which is 2^32 + 5, becomes 5.
  return static_cast<uint32_t>(*count & 0xffffffffu);
}

std::optional<bool> read_arg_flag(const Arguments& arguments, std::string_view key) {
  const Json* value = argument_value(arguments, key);
  if (!value || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

std::string truncate_chars(std::string_view text, std::optional<uint32_t> max_chars) {
  if (!max_chars) return std::string(text);
  std::string_view head = common::utf8::truncate_chars(text, *max_chars);
  // The head is a prefix of the text, so equal byte sizes mean nothing was cut. The marker comes
  // on top of the limit: "abcde" with a limit of 3 gives "abc" followed by the marker line.
  if (head.size() == text.size()) return std::string(text);
  return std::string(head) + "\n...[truncated]";
}

std::string mcp_timestamp_string() { return common::rfc3339_millis(common::SystemClock().now_unix_millis()); }

Json tool_text_result(std::string_view text) {
  // Json::array is spelled out so that the content stays a list even with its single entry.
  return Json{{"content", Json::array({Json{{"text", std::string(text)}, {"type", "text"}}})}};
}

Json tool_text_result(std::string_view text, Json metadata) {
  Json result = tool_text_result(text);
  result["metadata"] = std::move(metadata);
  return result;
}

JsonRpcResponse tool_text_response(Json id, std::string_view text) {
  return success_response(std::move(id), tool_text_result(text));
}

std::string call_id_text(const Json& id) {
  if (id.is_string()) return id.get<std::string>();
  // Strings are returned without quotes, other ids as compact JSON, so the number 7 and the string
  // "7" give the same text.
  return common::to_compact(id);
}

}  // namespace mcp
