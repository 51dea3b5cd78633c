// What a launch decided, kept beside its request: the launch context (how the provider thread and
// the conversation context were chosen), the plan (adapter arguments, context, node meta) and the
// durable record stored in a launch-request row.
//
// Each record reads from an object (unknown keys skipped, "missing field `{key}`") or from an array
// of its fields in order ("invalid length {n}, expected struct {Name} with {k} elements"). Writers
// emit every key in field order; the plan's meta keeps its keys sorted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/json_fields.h"
#include "common/result.h"
#include "launch/launch_request.h"

namespace agent_launch {

struct AgentLaunchContext {
  std::string provider_thread_strategy;            // "fresh_thread", "resume" or "fork_at_turn"
  std::string provider_thread_strategy_requested;  // the same, or "cross_provider_fresh_thread"
  std::string provider_context_routing_mode;
  std::string provider_context_routing_reason;
  std::optional<std::string> parent_provider;
  std::optional<std::string> parent_provider_thread_id;
  std::optional<std::string> parent_provider_turn_id;
  std::optional<std::string> parent_provider_lineage_id;
  bool is_branch_from_interior = false;
  uint64_t quillbay_context_available_chars = 0;  // UTF-8 bytes of the trimmed context text
  uint64_t quillbay_context_injected_chars = 0;   // the same when it went into the prompt, else 0

  bool operator==(const AgentLaunchContext&) const = default;
};
constexpr auto describe(json_read::Tag<AgentLaunchContext>) {
  using json_fields::field;
  using R = AgentLaunchContext;
  return json_fields::record<R>({.name = "AgentLaunchContext", .module_path = "agent_launch"},
                                field<"provider_thread_strategy">(&R::provider_thread_strategy),
                                field<"provider_thread_strategy_requested">(&R::provider_thread_strategy_requested),
                                field<"provider_context_routing_mode">(&R::provider_context_routing_mode),
                                field<"provider_context_routing_reason">(&R::provider_context_routing_reason),
                                field<"parent_provider">(&R::parent_provider),
                                field<"parent_provider_thread_id">(&R::parent_provider_thread_id),
                                field<"parent_provider_turn_id">(&R::parent_provider_turn_id),
                                field<"parent_provider_lineage_id">(&R::parent_provider_lineage_id),
                                field<"is_branch_from_interior">(&R::is_branch_from_interior),
                                field<"quillbay_context_available_chars">(&R::quillbay_context_available_chars),
                                field<"quillbay_context_injected_chars">(&R::quillbay_context_injected_chars));
}
using json_fields::writer::to_json;

struct LaunchPlan {
  std::vector<std::string> args;  // the adapter child's arguments, the prompt last
  AgentLaunchContext context;
  common::Json meta = common::Json::object();  // merged into both nodes' execution_data.meta

  bool operator==(const LaunchPlan&) const = default;
};

struct DurableLaunchRecord {
  AgentLaunchRequest request;
  std::optional<LaunchPlan> plan;  // none: written before plans were stored

  bool operator==(const DurableLaunchRecord&) const = default;
};

Result<LaunchPlan> read_json(const common::Json& value, json_read::Tag<LaunchPlan>);
// "plan" may be absent or null when read; it is always written (null when none).
Result<DurableLaunchRecord> read_json(const common::Json& value, json_read::Tag<DurableLaunchRecord>);

common::OrderedJson to_json(const LaunchPlan& plan);
common::OrderedJson to_json(const DurableLaunchRecord& record);

// Reads a launch-request row's request_json: a durable record, else (rows written before plans were
// kept) a bare request with no plan; only white space may follow either. When both fail:
// "Stored launch request is invalid: {the bare-request reader's message at line L column C}".
Result<std::pair<AgentLaunchRequest, std::optional<LaunchPlan>>> decode_durable_record(std::string_view text);

}  // namespace agent_launch
