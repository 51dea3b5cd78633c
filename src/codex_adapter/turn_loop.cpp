/*
 * Handles one app-server notification at a time and hands the resulting JSON lines to a sink. run
 * passes each queued or freshly read notification to handle_notification, which picks a branch by
 * method name. The branches share TurnState: deltas build up message text and tool output there,
 * and the handlers for completed items and the completion step work from what has been gathered. A
 * provider error is recorded and reported but does not end the loop; only turn/completed yields an
 * exit code.
 */
#include "codex_adapter/turn_loop.h"

#include "codex_adapter/image_artifacts.h"
#include "codex_adapter/item_events.h"
#include "codex_adapter/jsonrpc_client.h"
#include "codex_adapter/probes.h"
#include "codex_adapter/turn_completion.h"
#include "common/json_members.h"

namespace codex_adapter {

using common::Json;

namespace {

using common::json_or_null;

// The first of two keys whose value is a string, as JSON; null when neither is.
Json string_id(const Json& params, const char* camel, const char* snake) {
  if (auto value = get_string(params, camel)) return *value;
  if (auto value = get_string(params, snake)) return *value;
  // Null, not a missing key, so the event lines keep their id members and callers can test
  // is_string() for an absent id.
  return nullptr;
}

Json thread_id_of(const Json& params) { return string_id(params, "threadId", "thread_id"); }
Json turn_id_of(const Json& params) { return string_id(params, "turnId", "turn_id"); }
Json item_id_of(const Json& params) { return string_id(params, "itemId", "item_id"); }

// The item of an item notification, unwrapped from "root" when it has one.
Json item_of(const Json& params) {
  // at() throws on a missing key, hence the contains test; without an item the callers work on
  // null.
  Json item = params.is_object() && params.contains("item") ? params.at("item") : Json(nullptr);
  if (item.is_object() && item.contains("root")) return item.at("root");
  return item;
}

// The names must match exactly: a delta method not listed here falls through to the raw-event
// branch and yields no thinking line.
bool is_thinking_delta(const std::string& method) {
  return method == "item/plan/delta" || method == "item/reasoning/textDelta" || method == "item/reasoningText/delta" ||
         method == "item/reasoning/summaryTextDelta" || method == "item/reasoningSummaryText/delta";
}

}  // namespace

std::string provider_error_text(const Json& params) {
  if (auto message = get_string(params, "message")) return *message;
  if (params.is_object() && params.contains("error"))
    if (auto nested = get_string(params.at("error"), "message")) return *nested;
  return common::to_compact(params);
}

// state is held by reference and must outlive the loop; thread and sink are owned.
TurnLoop::TurnLoop(TurnState& state, ThreadChoice thread, bool raw_events, LineSink sink)
    : state_(state), thread_(std::move(thread)), raw_events_(raw_events), sink_(std::move(sink)) {}

AdapterResult<int> TurnLoop::run(JsonRpcClient& client) {
  for (;;) {
    std::string method;
    Json params;
    // The queue is checked on every pass, not just the first, so anything queued in the meantime
    // is handled before the next read.
    if (auto pending = client.take_pending()) {
      method = std::move(pending->method);
      params = std::move(pending->params);
    } else {
      Json message = ADAPTER_TRY(client.read_message());
      // A JSON-RPC reply has an id but no method, so it is dropped here and the id test below sees
      // only server requests.
      if (!message.is_object() || !message.contains("method")) continue;
      if (message.contains("id")) {
        ADAPTER_TRY(client.handle_server_request(message));
        continue;
      }
      if (!message["method"].is_string()) continue;
      method = message["method"].get<std::string>();
      auto it = message.find("params");
      params = it == message.end() ? Json::object() : std::move(*it);
    }
    if (auto code = handle_notification(method, params)) return *code;
  }
}

std::optional<int> TurnLoop::handle_notification(const std::string& method, const Json& params) {
  // Recorded before the dispatch, so methods that no branch knows are included, and turn/completed
  // itself is in the set by the time the completion step runs.
  state_.provider_notification_methods.insert(method);
  if (!state_.first_event_seen) {
    state_.first_event_seen = true;
    sink_(trace_line("first_provider_event", Json{{"method", method}}));
  }

  if (method == "error") {
    on_error(params);
  } else if (method == "turn/started") {
    // Opened before the id is looked up, so a turn/started without a turn id still releases the
    // held steers. The gate is null unless one was set.
    if (turn_started_gate_) turn_started_gate_->open();
    if (auto id = extract_turn_id(params)) {
      state_.provider_turn_id = *id;
      sink_(Json{{"type", "provider_meta"}, {"meta", {{"provider_turn_id", *id}}}});
    }
  } else if (method == "item/started") {
    // The flag is false for a started item and true for a completed one; both calls are given the
    // output that on_output_delta collects.
    if (auto event = map_tool_event(item_of(params), false, state_.tool_output_by_item))
      sink_(with_timestamp(std::move(*event)));
  } else if (method == "item/completed") {
    on_item_completed(params);
  } else if (method == "item/agentMessage/delta") {
    on_agent_message_delta(params);
  } else if (is_thinking_delta(method)) {
    if (auto delta = get_string(params, "delta"); delta && !delta->empty())
      sink_(Json{{"type", "thinking"}, {"content", *delta}, {"is_delta", true}, {"timestamp", now_ms()}});
  } else if (method == "item/commandExecution/outputDelta" || method == "item/fileChange/outputDelta") {
    on_output_delta(params);
  } else if (method == "thread/tokenUsage/updated") {
    // tokenUsage wins whenever it is present, even as null; token_usage is read only when the
    // first key is absent.
    Json token_usage = params.is_object() && params.contains("tokenUsage")    ? params.at("tokenUsage")
                       : params.is_object() && params.contains("token_usage") ? params.at("token_usage")
                                                                              : Json(nullptr);
    // Each update replaces the one before and nothing is added up here, so the state holds the
    // latest usage.
    state_.usage = map_usage(token_usage);
    sink_(Json{{"type", "usage"},
               {"usage", *state_.usage},
               {"provider_thread_id", thread_id_of(params)},
               {"provider_turn_id", turn_id_of(params)},
               {"timestamp", now_ms()}});
  } else if (method == "account/rateLimits/updated") {
    // Points into params to avoid a copy. No line is sent when neither key exists or when the
    // mapping gives null.
    const Json* limits = nullptr;
    if (params.is_object()) {
      if (auto it = params.find("rateLimits"); it != params.end())
        limits = &*it;
      else if (auto snake = params.find("rate_limits"); snake != params.end())
        limits = &*snake;
    }
    if (limits) {
      Json mapped = map_rate_limits(*limits);
      if (!mapped.is_null())
        sink_(Json{{"type", "provider_meta"},
                   {"meta", {{"provider", "codex"}, {"provider_limits", mapped}}},
                   {"timestamp", now_ms()}});
    }
  } else {
    // Only methods that no branch above took are echoed, turn/completed among them. The echo has
    // to come before handle_turn_completed, whose provider_stop must stay the last line.
    if (raw_events_)
      sink_(Json{{"type", "codex_event"}, {"method", method}, {"payload", params}, {"timestamp", now_ms()}});
    if (method == "turn/completed") return handle_turn_completed(state_, params, thread_, sink_);
  }
  return std::nullopt;
}

void TurnLoop::on_error(const Json& params) {
  const std::string text = provider_error_text(params);
  Json classification = classify_provider_error(text);
  // Remembered for the completion step; a later error overwrites it.
  state_.provider_error = classification;
  sink_(Json{{"type", "provider_meta"}, {"meta", classification}, {"timestamp", now_ms()}});
  sink_(Json{{"type", "error"}, {"content", text}, {"timestamp", now_ms()}});
}

void TurnLoop::on_item_completed(const Json& params) {
  const Json item = item_of(params);
  const std::optional<std::string> kind = get_string(item, "type");
  // kind is empty when the item has no string type; every comparison is then false and the item
  // goes to map_tool_event.
  if (kind == "agentMessage") {
    on_agent_message_completed(item, params);
    return;
  }
  if (kind == "reasoning") {
    std::string joined;
    // Tracks whether a part was already added, which joined.empty() could not tell after an empty
    // part. ["A", 3, "B"] gives "A\nB", and ["", "B"] gives "\nB".
    bool any = false;
    if (item.contains("summary") && item.at("summary").is_array())
      for (const Json& part : item.at("summary")) {
        if (!part.is_string()) continue;
        if (any) joined.push_back('\n');
        joined += part.get_ref<const std::string&>();
        any = true;
      }
    if (!joined.empty()) sink_(Json{{"type", "thinking"}, {"content", joined}, {"timestamp", now_ms()}});
    return;
  }
  // No return here: an image item also goes through map_tool_event below.
  if (kind == "imageGeneration" || kind == "image_generation_call")
    emit_provider_image_artifacts(state_.node_id, item, get_string(item, "id"), sink_);
  if (auto event = map_tool_event(item, true, state_.tool_output_by_item)) sink_(with_timestamp(std::move(*event)));
}

void TurnLoop::on_agent_message_delta(const Json& params) {
  auto delta = get_string(params, "delta");
  if (!delta || delta->empty()) return;
  const Json id = item_id_of(params);
  // Deltas without an item id share one stream under this key, which is also the provider_item_id
  // their lines carry.
  const std::string item_id = id.is_string() ? id.get<std::string>() : "__unknown__";
  state_.provider_item_id = item_id;
  AgentMessageStream& stream = state_.messages_by_item[item_id];
  stream.append(*delta);
  state_.set_last_message_from_stream(item_id);
  ++state_.delta_count;
  if (!state_.first_delta_seen) {
    state_.first_delta_seen = true;
    state_.first_delta_ts = now_ms();
    sink_(trace_line("first_assistant_delta", Json{{"provider_turn_id", turn_id_of(params)}}));
  }
  // When there is no part to send, no message_delta goes out and the final content stays as it
  // was, although the delta is already in the stream, the last message and delta_count.
  auto part = stream.next_part();
  if (!part || part->empty()) return;
  state_.set_final_content_from_stream(item_id);
  sink_(Json{{"type", "message_delta"},
             {"delta", std::move(*part)},
             {"provider_item_id", item_id},
             {"provider_thread_id", thread_id_of(params)},
             {"provider_turn_id", turn_id_of(params)},
             {"timestamp", now_ms()}});
}

void TurnLoop::on_agent_message_completed(const Json& item, const Json& params) {
  const std::optional<std::string> item_id = get_string(item, "id");
  if (item_id) state_.provider_item_id = *item_id;
  const std::string text = get_string(item, "text").value_or("");
  // An empty text leaves the streamed text and the last message untouched.
  if (!text.empty()) {
    merge_structured_output(state_.structured_output, structured_output_from_text(text));
    state_.set_last_message_text(text);
    if (item_id) state_.messages_by_item[*item_id].reset_text(text);
  }
  const auto& final_response = state_.structured_output.final_response;
  // The structured final_response wins over the raw text: if it is "Done", the line and the final
  // content say "Done" while the last message keeps the full text.
  const std::string content = final_response && !final_response->empty() ? *final_response : text;
  // Empty content does not erase earlier final content, yet message_completed is still sent.
  if (!content.empty()) state_.set_final_content(content);
  sink_(Json{{"type", "message_completed"},
             {"content", content},
             {"provider_item_id", json_or_null(item_id)},
             {"provider_thread_id", thread_id_of(params)},
             {"provider_turn_id", turn_id_of(params)},
             {"timestamp", now_ms()}});
}

void TurnLoop::on_output_delta(const Json& params) {
  auto delta = get_string(params, "delta");
  const Json id = item_id_of(params);
  // Unlike answer deltas, output without an item id is dropped, since it could not be matched to a
  // tool.
  if (!delta || !id.is_string() || delta->empty()) return;
  const std::string& item_id = id.get_ref<const std::string&>();
  Json& output = state_.tool_output_by_item[item_id];
  // A new entry starts as null, and get_ref to a string throws on any other type, so it is made a
  // string first. Deltas "ab" and "c" then leave "abc".
  if (!output.is_string()) output = "";
  output.get_ref<std::string&>() += *delta;
  sink_(Json{{"type", "tool_output_delta"},
             {"toolUseId", item_id},
             {"delta", *delta},
             {"provider_item_id", item_id},
             {"provider_thread_id", thread_id_of(params)},
             {"provider_turn_id", turn_id_of(params)},
             {"timestamp", now_ms()}});
}

}  // namespace codex_adapter
