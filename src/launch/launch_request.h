// The launch request: one agent turn to launch (the user's message, its two pre-allocated graph
// nodes, the run's ids, the agent, model and login profile, and how much earlier context it gets).
//
// Read from a JSON object (keys matched exactly, unknown keys skipped) or from a 30-element array in
// field order (the described reader, common/json_fields.h). Reading fails as a whole with the
// strict reader's texts, a mistyped value before a missing key:
//   "missing field `{key}`"          the first missing required key, in field order
//   "duplicate field `{key}`"        a key repeated in stored text
//   "invalid type: {found}, expected a string"            a text field that is not a string
//   "invalid type: {found}, expected struct AgentLaunchRequest"   neither object nor array
//   "invalid length {n}, expected struct AgentLaunchRequest with 30 elements"   array too short
//   "invalid length {n}, expected fewer elements in array"                      array too long
// The reader checks types only: blank texts and unknown agent types are the validation's business.
//
// Written as an object of 29 keys in field order: authToken is never written, so a request read back
// from storage has an empty token and whoever relaunches it supplies one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/json_fields.h"
#include "common/result.h"

namespace agent_launch {

std::string default_permission_mode();  // "full-access"
std::string default_context_policy();   // "continue"
std::string default_context_mode();     // "active"

struct AgentLaunchRequest {
  std::string request_id;
  std::string run_id;
  std::string workspace_id;
  std::optional<std::string> thread_id;
  std::optional<std::string> parent_node_id;
  std::optional<std::string> context_parent_node_id;
  std::optional<std::string> base_node_id;
  std::string base_commit;
  std::string user_node_id;
  std::string assistant_node_id;
  std::string user_prompt;
  std::string agent_type;
  std::optional<std::string> model;
  std::optional<std::string> reasoning_effort;
  std::string permission_mode = default_permission_mode();
  std::optional<std::string> login_profile_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> agent_name;
  std::optional<std::string> agent_cli_args;
  std::optional<std::string> agent_prompt_flag;
  std::string auth_token;  // never written out
  std::string current_user_id;
  std::optional<std::string> trace_id;
  std::string context_policy = default_context_policy();
  std::string context_mode = default_context_mode();
  common::Json context_manifest;    // null when absent
  common::Json model_capabilities;  // null when absent
  std::optional<std::string> thread_title_mode;
  common::Json user_node;       // null when absent
  common::Json assistant_node;  // required

  bool operator==(const AgentLaunchRequest&) const = default;
};
constexpr auto describe(json_read::Tag<AgentLaunchRequest>) {
  using json_fields::field;
  using R = AgentLaunchRequest;
  constexpr json_fields::FieldOptions kOptional = {.default_when_absent = true};
  return json_fields::record<R>(
      {.name = "AgentLaunchRequest", .module_path = "agent_launch", .missing_last = true},
      field<"request_id">(&R::request_id), field<"run_id">(&R::run_id), field<"workspace_id">(&R::workspace_id),
      field<"thread_id">(&R::thread_id, kOptional), field<"parent_node_id">(&R::parent_node_id, kOptional),
      field<"context_parent_node_id">(&R::context_parent_node_id, kOptional),
      field<"base_node_id">(&R::base_node_id, kOptional), field<"base_commit">(&R::base_commit),
      field<"user_node_id">(&R::user_node_id), field<"assistant_node_id">(&R::assistant_node_id),
      field<"user_prompt">(&R::user_prompt), field<"agent_type">(&R::agent_type), field<"model">(&R::model, kOptional),
      field<"reasoning_effort">(&R::reasoning_effort, kOptional),
      field<"permission_mode">(&R::permission_mode, kOptional),
      field<"login_profile_id">(&R::login_profile_id, kOptional), field<"agent_id">(&R::agent_id, kOptional),
      field<"agent_name">(&R::agent_name, kOptional), field<"agent_cli_args">(&R::agent_cli_args, kOptional),
      field<"agent_prompt_flag">(&R::agent_prompt_flag, kOptional),
      field<"auth_token">(&R::auth_token, {.default_when_absent = true, .read_only = true}),
      field<"current_user_id">(&R::current_user_id), field<"trace_id">(&R::trace_id, kOptional),
      field<"context_policy">(&R::context_policy, kOptional), field<"context_mode">(&R::context_mode, kOptional),
      field<"context_manifest">(&R::context_manifest, kOptional),
      field<"model_capabilities">(&R::model_capabilities, kOptional),
      field<"thread_title_mode">(&R::thread_title_mode, kOptional), field<"user_node">(&R::user_node, kOptional),
      field<"assistant_node">(&R::assistant_node));
}
using json_fields::writer::to_json;

// From stored JSON text: also refuses a repeated request key and anything but white space after the
// value. Errors carry " at line {l} column {c}" where reading stopped (common/json_text.h).
Result<AgentLaunchRequest> parse_launch_request(std::string_view text);

}  // namespace agent_launch
