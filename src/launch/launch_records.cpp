/*
 * Converts launch plans and durable launch records to and from JSON, and decodes the text stored
 * for a launch request. The writers emit objects. The readers look members up by position in the
 * key tables below, and decode_durable_record tries the durable form first and falls back to the
 * bare request, so older rows stay readable.
 */
#include "launch/launch_records.h"

#include <array>

#include "common/json_record.h"

namespace agent_launch {

using common::Json;
using common::OrderedJson;

namespace {

// The order here is a contract: the numbers passed to required and optional index into this table,
// and the array form of a record uses the same order. Moving a key without its index would read
// one member as another.
constexpr std::array<std::string_view, 3> kPlanKeys = {"args", "context", "meta"};
constexpr std::array<std::string_view, 2> kRecordKeys = {"request", "plan"};

}  // namespace

Result<LaunchPlan> read_json(const Json& value, json_read::Tag<LaunchPlan>) {
  auto m = TRY(json_read::RecordMembers::of(value, "LaunchPlan", kPlanKeys));
  LaunchPlan plan;
  plan.args = TRY(m.required<std::vector<std::string>>(0));
  plan.context = TRY(m.required<AgentLaunchContext>(1));
  const Json meta = TRY(m.required<Json>(2));
  // Required JSON accepts a value of whatever type, so the object check has to be made here; an
  // array or string as meta fails the whole plan.
  if (!meta.is_object()) return fail(json_read::invalid_type(meta, "a map"));
  plan.meta = meta;
  TRY(m.finish());
  return plan;
}

Result<DurableLaunchRecord> read_json(const Json& value, json_read::Tag<DurableLaunchRecord>) {
  auto m = TRY(json_read::RecordMembers::of(value, "DurableLaunchRecord", kRecordKeys));
  DurableLaunchRecord record;
  record.request = TRY(m.required<AgentLaunchRequest>(0));
  record.plan = TRY(m.optional<LaunchPlan>(1));
  TRY(m.finish());
  return record;
}

OrderedJson to_json(const LaunchPlan& plan) {
  OrderedJson out = OrderedJson::object();
  out["args"] = plan.args;
  out["context"] = to_json(plan.context);
  out["meta"] = OrderedJson(plan.meta);  // Json keeps its keys sorted, so they are written sorted
  return out;
}

OrderedJson to_json(const DurableLaunchRecord& record) {
  OrderedJson out = OrderedJson::object();
  out["request"] = to_json(record.request);
  out["plan"] = record.plan ? to_json(*record.plan) : OrderedJson(nullptr);
  return out;
}

Result<std::pair<AgentLaunchRequest, std::optional<LaunchPlan>>> decode_durable_record(std::string_view text) {
  // nlohmann refuses anything but white space after the value, so trailing text fails both reads.
  if (auto parsed = common::parse_payload(text); parsed) {
    // A pair whose two parts are equal marks a repeat of a top-level key. The durable form is then
    // given up, since it would be unclear which "request" or "plan" counts.
    bool repeated = false;
    for (const auto& [top, key] : parsed->duplicates) repeated = repeated || top == key;
    if (!repeated)
      if (auto record = json_read::read<DurableLaunchRecord>(parsed->value))
        return std::pair{std::move(record->request), std::move(record->plan)};
  }
  // The error reported is always the bare reader's. A record with a valid "request" but a mistyped
  // "plan" therefore fails here with a missing request key, because the bare reader skips both of
  // those names.
  auto request = parse_launch_request(text);
  if (!request) return fail("Stored launch request is invalid: " + request.error());
  return std::pair{std::move(*request), std::optional<LaunchPlan>()};
}

}  // namespace agent_launch
