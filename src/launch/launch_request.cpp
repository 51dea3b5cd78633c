#include "launch/launch_request.h"

namespace agent_launch {

std::string default_permission_mode() { return "full-access"; }
std::string default_context_policy() { return "continue"; }
std::string default_context_mode() { return "active"; }

std::string with_text_position(std::string message, std::string_view text) {
  size_t end = text.find_last_not_of(" \t\r\n");
  if (end == std::string_view::npos) end = text.empty() ? 0 : text.size() - 1;
  size_t line = 1, column = 0;
  for (size_t i = 0; i <= end && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

Result<AgentLaunchRequest> parse_launch_request(std::string_view text) {
  auto parsed = common::parse_payload(text);
  if (!parsed) return fail(parsed.error());
  // A repeated key of the request itself; repeats inside the JSON values are kept as parsed.
  for (const auto& [top, key] : parsed->duplicates)
    if (top == key && parsed->value.is_object())
      return fail(with_text_position(json_read::duplicate_field(key), text));
  auto request = json_read::read<AgentLaunchRequest>(parsed->value);
  if (!request) return fail(with_text_position(request.error(), text));
  return request;
}

}  // namespace agent_launch
