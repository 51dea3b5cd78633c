#include "launch/launch_request.h"

#include <array>
#include <variant>

#include "common/json_record.h"

namespace agent_launch {

std::string default_permission_mode() { return "full-access"; }
std::string default_context_policy() { return "continue"; }
std::string default_context_mode() { return "active"; }

namespace {

using common::Json;
using Text = std::string AgentLaunchRequest::*;
using OptionalText = std::optional<std::string> AgentLaunchRequest::*;
using Value = Json AgentLaunchRequest::*;

struct Field {
  std::string_view key;
  std::variant<Text, OptionalText, Value> member;
  bool required;
};

using R = AgentLaunchRequest;
const std::array<Field, 30> kFields = {{
    {"requestId", &R::request_id, true},
    {"runId", &R::run_id, true},
    {"workspaceId", &R::workspace_id, true},
    {"threadId", &R::thread_id, false},
    {"parentNodeId", &R::parent_node_id, false},
    {"contextParentNodeId", &R::context_parent_node_id, false},
    {"baseNodeId", &R::base_node_id, false},
    {"baseCommit", &R::base_commit, true},
    {"userNodeId", &R::user_node_id, true},
    {"assistantNodeId", &R::assistant_node_id, true},
    {"userPrompt", &R::user_prompt, true},
    {"agentType", &R::agent_type, true},
    {"model", &R::model, false},
    {"reasoningEffort", &R::reasoning_effort, false},
    {"permissionMode", &R::permission_mode, false},
    {"loginProfileId", &R::login_profile_id, false},
    {"agentId", &R::agent_id, false},
    {"agentName", &R::agent_name, false},
    {"agentCliArgs", &R::agent_cli_args, false},
    {"agentPromptFlag", &R::agent_prompt_flag, false},
    {"authToken", &R::auth_token, false},
    {"currentUserId", &R::current_user_id, true},
    {"traceId", &R::trace_id, false},
    {"contextPolicy", &R::context_policy, false},
    {"contextMode", &R::context_mode, false},
    {"contextManifest", &R::context_manifest, false},
    {"modelCapabilities", &R::model_capabilities, false},
    {"threadTitleMode", &R::thread_title_mode, false},
    {"userNode", &R::user_node, false},
    {"assistantNode", &R::assistant_node, true},
}};

// The keys alone, for the member lookup (kFields is initialised first: same file, earlier line).
const std::array<std::string_view, 30> kKeys = [] {
  std::array<std::string_view, 30> keys{};
  for (size_t i = 0; i < kFields.size(); ++i) keys[i] = kFields[i].key;
  return keys;
}();

// Fills one present member; type errors only.
Status read_member(AgentLaunchRequest& request, const Field& field, const Json& value) {
  if (auto* text = std::get_if<Text>(&field.member)) {
    request.*(*text) = TRY(json_read::read<std::string>(value));
  } else if (auto* optional = std::get_if<OptionalText>(&field.member)) {
    request.*(*optional) = TRY(json_read::read<std::optional<std::string>>(value));
  } else {
    request.*std::get<Value>(field.member) = value;
  }
  return {};
}

}  // namespace

Result<AgentLaunchRequest> read_json(const Json& value, json_read::Tag<AgentLaunchRequest>) {
  auto members = TRY(json_read::RecordMembers::of(value, "AgentLaunchRequest", kKeys));
  AgentLaunchRequest request;
  // Present members first, so a mistyped value is reported before a missing key (as a reader that
  // walks the keys and checks the required ones at the end does).
  for (size_t i = 0; i < kFields.size(); ++i)
    if (const Json* member = members.at(i)) TRY(read_member(request, kFields[i], *member));
  for (size_t i = 0; i < kFields.size(); ++i) {
    if (members.at(i) || !kFields[i].required) continue;
    // A short array names how many elements came before the first missing required one.
    if (value.is_array())
      return fail(json_read::invalid_length(i, "struct AgentLaunchRequest with 30 elements"));
    return fail(json_read::missing_field(kFields[i].key));
  }
  if (value.is_array() && value.size() > kFields.size()) TRY(members.finish());
  return request;
}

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
  auto request = read_json(parsed->value, json_read::Tag<AgentLaunchRequest>{});
  if (!request) return fail(with_text_position(request.error(), text));
  return request;
}

common::OrderedJson to_json(const AgentLaunchRequest& request) {
  common::OrderedJson out = common::OrderedJson::object();
  for (const Field& field : kFields) {
    if (field.key == "authToken") continue;
    if (auto* text = std::get_if<Text>(&field.member)) {
      out[std::string(field.key)] = request.*(*text);
    } else if (auto* optional = std::get_if<OptionalText>(&field.member)) {
      out[std::string(field.key)] = common::or_null(request.*(*optional));
    } else {
      out[std::string(field.key)] = common::OrderedJson(request.*std::get<Value>(field.member));
    }
  }
  return out;
}

}  // namespace agent_launch
