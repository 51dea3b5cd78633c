/*
 * Builds the application's JSON events and records from app-server items, with lookups that turn a
 * missing member into null instead of failing. A tool item is dispatched on its "type" to a branch
 * that shapes the event, and shared closing steps then attach the ids and the raw item. Streamed
 * output enters only as a read-only map, so the caller must have gathered an item's deltas before
 * mapping its completion. The timestamp is a separate step for the caller.
 */
#include "codex_adapter/item_events.h"

#include "codex_adapter/output.h"
#include "common/unicode_case.h"

namespace codex_adapter {

using common::Json;

namespace {

// Returns a copy, with null for a non-object, a missing key and an explicit null alike, so callers
// cannot tell these apart.
Json member(const Json& item, std::string_view key) {
  if (!item.is_object()) return nullptr;
  auto it = item.find(key);
  return it == item.end() ? Json(nullptr) : *it;
}

bool is_generic_tool(std::string_view kind) {
  return kind == "webSearch" || kind == "dynamicToolCall" || kind == "imageGeneration" || kind == "collabAgentToolCall";
}

bool is_nonempty_string(const Json& value) { return value.is_string() && !value.get_ref<const std::string&>().empty(); }

}  // namespace

// The tool is checked first, so a server alone still gives "mcpToolCall". Server "fs" with tool
// "read" gives "fs.read".
std::string map_mcp_tool_name(const Json& item) {
  const Json server = member(item, "server");
  const Json tool = member(item, "tool");
  if (!is_nonempty_string(tool)) return "mcpToolCall";
  if (!is_nonempty_string(server)) return tool.get<std::string>();
  return server.get<std::string>() + "." + tool.get<std::string>();
}

std::optional<Json> map_tool_event(const Json& item, bool completed, const ToolOutputByItem& tool_output_by_item) {
  auto kind = get_string(item, "type");
  if (!kind) return std::nullopt;
  // A numeric id becomes null here, though the copy under "provider_item" still holds it.
  const Json id = member(item, "id").is_string() ? member(item, "id") : Json(nullptr);
  Json prior_output = nullptr;
  // Without a string id nothing can be looked up, and prior_output stays null.
  if (id.is_string())
    if (auto it = tool_output_by_item.find(id.get_ref<const std::string&>()); it != tool_output_by_item.end())
      prior_output = it->second;

  Json event;
  const std::string& k = *kind;
  // A start names itself under "id", while a result points back through "toolUseId"; both hold the
  // same item id, which pairs them.
  const char* id_key = completed ? "toolUseId" : "id";
  if (k == "commandExecution") {
    if (!completed) {
      event = {{"type", "tool_use"},
               {"name", "commandExecution"},
               {"input", {{"command", member(item, "command")}, {"cwd", member(item, "cwd")}}},
               {"commandActions", field(item, "command_actions", "commandActions")}};
    } else {
      // Streamed output stands in only when the aggregate is null: an empty string counts as real
      // output and is kept.
      Json output = field(item, "aggregated_output", "aggregatedOutput");
      event = {{"type", "tool_result"},
               {"toolName", "commandExecution"},
               {"toolOutput", output.is_null() ? prior_output : output},
               {"status", member(item, "status")},
               {"durationMs", field(item, "duration_ms", "durationMs")}};
    }
  } else if (k == "fileChange") {
    if (!completed) {
      event = {{"type", "tool_use"}, {"name", "fileChange"}, {"input", {{"changes", member(item, "changes")}}}};
    } else {
      const Json status = member(item, "status");
      event = {{"type", "tool_result"},
               {"toolName", "fileChange"},
               {"toolOutput", {{"output", prior_output}, {"status", status}}},
               {"is_error", status == "failed"}};
    }
  } else if (k == "mcpToolCall") {
    const std::string name = map_mcp_tool_name(item);
    if (!completed) {
      event = {{"type", "tool_use"}, {"name", name}, {"input", member(item, "arguments")}};
    } else {
      // An explicit null "error" is no error; a "failed" status marks the result as one even
      // without an error value.
      const bool has_error = item.contains("error") && !item.at("error").is_null();
      event = {{"type", "tool_result"},
               {"toolName", name},
               {"toolOutput", member(item, "result")},
               {"is_error", has_error || member(item, "status") == "failed"},
               {"durationMs", field(item, "duration_ms", "durationMs")}};
    }
  } else if (is_generic_tool(k)) {
    // An item without a string "tool" is named by its type, such as "webSearch".
    const Json tool = member(item, "tool");
    const std::string name = tool.is_string() ? tool.get<std::string>() : k;
    // Both id keys are set in either phase, and a completed item serves whole as its own output.
    event = {{"type", completed ? "tool_result" : "tool_use"},
             {"name", name},
             {"toolName", name},
             {"id", id},
             {"toolUseId", id},
             {"input", member(item, "arguments")},
             {"toolOutput", completed ? item : Json(nullptr)}};
  } else {
    return std::nullopt;
  }
  // These must follow the branches, since each assigns event afresh and would drop members set
  // earlier.
  event[id_key] = id;
  event["item_type"] = k;
  event["provider_item_id"] = id;
  event["provider_item"] = item;
  return event;
}

Json with_timestamp(Json value) {
  if (value.is_object()) value["timestamp"] = now_ms();
  return value;
}

std::optional<std::string> extract_turn_id(const Json& params) {
  const Json turn = member(params, "turn");
  return get_string(turn, "id");
}

AdapterResult<std::string> extract_thread_id(const Json& response) {
  if (auto id = get_string(member(response, "thread"), "id")) return *id;
  return adapter_fail("codex_protocol_error", "Codex response did not include thread.id: " + common::to_compact(response));
}

// "last" fills the plain names and "total" the "cumulative_" ones; the context window sits beside
// them on token_usage itself. A missing group leaves its keys in place.
Json map_usage(const Json& token_usage) {
  const Json last = member(token_usage, "last");
  const Json total = member(token_usage, "total");
  return Json{{"input_tokens", field(last, "input_tokens", "inputTokens")},
              {"output_tokens", field(last, "output_tokens", "outputTokens")},
              {"reasoning_output_tokens", field(last, "reasoning_output_tokens", "reasoningOutputTokens")},
              {"cached_input_tokens", field(last, "cached_input_tokens", "cachedInputTokens")},
              {"total_tokens", field(last, "total_tokens", "totalTokens")},
              {"cumulative_input_tokens", field(total, "input_tokens", "inputTokens")},
              {"cumulative_output_tokens", field(total, "output_tokens", "outputTokens")},
              {"cumulative_reasoning_output_tokens", field(total, "reasoning_output_tokens", "reasoningOutputTokens")},
              {"cumulative_cached_input_tokens", field(total, "cached_input_tokens", "cachedInputTokens")},
              {"cumulative_total_tokens", field(total, "total_tokens", "totalTokens")},
              {"model_context_window", field(token_usage, "model_context_window", "modelContextWindow")}};
}

// The first match wins, so a text with both "usage limit" and "rate limit" gives
// "usage_limit_exceeded". The phrases match in any case, but "usageLimitExceeded" and
// "Unauthorized" only as spelled.
Json classify_provider_error(std::string_view message) {
  const std::string lower = common::unicode_case::to_lower(message);
  const char* code = "provider_error";
  if (message.find("usageLimitExceeded") != std::string_view::npos || lower.find("usage limit") != std::string::npos)
    code = "usage_limit_exceeded";
  else if (message.find("Unauthorized") != std::string_view::npos || lower.find("authentication") != std::string::npos)
    code = "auth_error";
  else if (lower.find("rate limit") != std::string::npos)
    code = "rate_limited";

  std::string text(message);
  static constexpr std::string_view kMarker = "message=\"";
  // For E message="Hi" the marker is at 2, start is 11 and end is 13, giving Hi. Without a closing
  // quote the whole text stays.
  if (size_t at = message.find(kMarker); at != std::string_view::npos) {
    size_t start = at + kMarker.size();
    if (size_t end = message.find('"', start); end != std::string_view::npos) text = message.substr(start, end - start);
  }
  return Json{{"provider_error_code", code}, {"provider_error_message", text}};
}

}  // namespace codex_adapter
