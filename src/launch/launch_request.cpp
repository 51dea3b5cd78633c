#include "launch/launch_request.h"

#include "common/json_text.h"

namespace agent_launch {

std::string default_permission_mode() { return "full-access"; }
std::string default_context_policy() { return "continue"; }
std::string default_context_mode() { return "active"; }

Result<AgentLaunchRequest> parse_launch_request(std::string_view text) {
  auto parsed = common::parse_payload(text);
  if (!parsed) return fail(parsed.error());
  // A repeated key of the request itself; repeats inside the JSON values are kept as parsed.
  for (const auto& [top, key] : parsed->duplicates)
    if (top == key && parsed->value.is_object()) {
      const auto at = json_read::repeated_key_end(text, {}, key);
      return fail(json_read::duplicate_field(key) + json_read::text_position(text, at.value_or(text.size())));
    }
  return json_read::read_parsed_text<AgentLaunchRequest>(parsed->value, text);
}

}  // namespace agent_launch
