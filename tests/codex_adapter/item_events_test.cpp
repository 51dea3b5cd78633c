// The pure mappings from app-server items and notifications to agent events, as tables.
#include "codex_adapter/item_events.h"

#include <gtest/gtest.h>

namespace {

using codex_adapter::map_tool_event;
using common::Json;

// Turns "no event" into the string "none", so that a table can compare either outcome with a plain
// EXPECT_EQ. Real events are objects, so the two cannot be confused.
Json tool_event(const Json& item, bool completed, const codex_adapter::ToolOutputByItem& output = {}) {
  auto event = map_tool_event(item, completed, output);
  return event ? *event : Json("none");
}

TEST(ItemEvents, ToolEventsOfEachItemKind) {
  const Json command = {{"type", "commandExecution"}, {"id", "c1"}, {"command", "ls"}, {"cwd", "/w"}};
  // The whole event is compared, so an extra member would fail as well. commandActions is null
  // because the item has none, and provider_item carries the item unchanged.
  EXPECT_EQ(tool_event(command, false),
            (Json{{"commandActions", nullptr}, {"id", "c1"}, {"input", {{"command", "ls"}, {"cwd", "/w"}}},
                  {"item_type", "commandExecution"}, {"name", "commandExecution"}, {"provider_item", command},
                  {"provider_item_id", "c1"}, {"type", "tool_use"}}));

  // Output streamed so far, keyed by item id. It stands in when the completed item has no output
  // of its own: c1 finds its text here, while c2 has no entry and ends with null.
  const codex_adapter::ToolOutputByItem streamed = {{"c1", "one\ntwo\n"}};
  struct Case {
    const char* what;
    Json item;
    Json expected_output;
  } outputs[] = {
      {"null aggregated output: the streamed output", {{"type", "commandExecution"}, {"id", "c1"}, {"aggregatedOutput", nullptr}}, "one\ntwo\n"},
      {"aggregated output wins", {{"type", "commandExecution"}, {"id", "c1"}, {"aggregatedOutput", "all"}}, "all"},
      {"snake case when camel is absent", {{"type", "commandExecution"}, {"id", "c1"}, {"aggregated_output", "snake"}}, "snake"},
      {"nothing streamed, no member", {{"type", "commandExecution"}, {"id", "c2"}}, nullptr},
  };
  for (const auto& c : outputs) EXPECT_EQ(tool_event(c.item, true, streamed)["toolOutput"], c.expected_output) << c.what;

  // Carries both spellings of the duration, with null in the camelCase one, to show that presence
  // decides and not the value.
  const Json result = tool_event({{"type", "commandExecution"}, {"id", "c1"}, {"status", "completed"}, {"durationMs", nullptr}, {"duration_ms", 5}}, true);
  EXPECT_EQ(result["durationMs"], nullptr) << "a present camelCase member wins, even null";
  EXPECT_EQ(result["toolUseId"], "c1");
  EXPECT_EQ(result["status"], "completed");
  // A command's result reports its status and has no is_error. Its id is found under toolUseId,
  // not id, unlike in the start event.
  EXPECT_FALSE(result.contains("is_error"));
  EXPECT_FALSE(result.contains("id"));

  // A null status in this table means that the item gets no status member. Of these values just
  // "failed" sets is_error.
  for (auto [status, is_error] : {std::pair<Json, bool>{"failed", true}, {"completed", false}, {nullptr, false}}) {
    Json item = {{"type", "fileChange"}, {"id", "f1"}};
    if (!status.is_null()) item["status"] = status;
    Json event = tool_event(item, true, {{"f1", "diff"}});
    EXPECT_EQ(event["is_error"], is_error) << status;
    // For file changes the status moves into toolOutput beside the streamed text, and is written
    // as null when the item has none. It is not repeated at the top level.
    EXPECT_EQ(event["toolOutput"], (Json{{"output", "diff"}, {"status", status}}));
    EXPECT_FALSE(event.contains("status"));
  }
  EXPECT_EQ(tool_event({{"type", "fileChange"}, {"changes", {1}}}, false)["input"], (Json{{"changes", {1}}}));

  // An error member that is not null marks the call as failed, even an empty object with status
  // "completed". A "failed" status is enough without an error. The last row has neither and
  // passes.
  struct McpCase {
    Json error;
    Json status;
    bool is_error;
  } mcp[] = {{Json::object(), "completed", true}, {nullptr, "failed", true}, {Json(), Json(), false}};
  for (const auto& c : mcp) {
    Json item = {{"type", "mcpToolCall"}, {"id", "m"}, {"server", "qb"}, {"tool", "show"}, {"result", {{"ok", 1}}}};
    // The second and third rows both hold a null error. The status test gives the second an
    // explicit null member and leaves the third without one.
    if (!c.error.is_null() || c.status == "failed") item["error"] = c.error;
    if (!c.status.is_null()) item["status"] = c.status;
    Json event = tool_event(item, true);
    EXPECT_EQ(event["is_error"], c.is_error) << item.dump();
    EXPECT_EQ(event["toolName"], "qb.show");
    EXPECT_EQ(event["toolOutput"], (Json{{"ok", 1}}));
  }

  // With no id and no tool name in the item, the ids become null and the type serves as the name.
  const Json search = {{"type", "webSearch"}, {"arguments", {{"q", "x"}}}};
  Json started = tool_event(search, false);
  EXPECT_EQ(started["name"], "webSearch");
  EXPECT_EQ(started["toolName"], "webSearch");
  EXPECT_EQ(started["id"], nullptr);
  EXPECT_EQ(started["toolUseId"], nullptr);
  EXPECT_EQ(started["provider_item_id"], nullptr);
  EXPECT_EQ(started["toolOutput"], nullptr);
  // A completed item of this kind hands on the whole item as its output.
  EXPECT_EQ(tool_event(search, true)["toolOutput"], search);
  EXPECT_EQ(tool_event({{"type", "dynamicToolCall"}, {"tool", "lookup"}}, false)["name"], "lookup");
  EXPECT_EQ(tool_event({{"type", "imageGeneration"}, {"id", "g"}}, true)["type"], "tool_result");

  // Messages and reasoning are not tools. A missing type, a type that is not a string and an item
  // that is not an object give no event either, and must not throw.
  for (const Json& none : {Json{{"type", "agentMessage"}}, Json{{"type", "reasoning"}}, Json{{"id", "x"}}, Json{{"type", 5}}, Json("text")})
    EXPECT_EQ(tool_event(none, false), "none") << none;
}

TEST(ItemEvents, McpToolNames) {
  // The server is put in front just when it is a string with text: "qb" and "show" give "qb.show",
  // while "" or 5 gives "show". Without a usable tool name the result is "mcpToolCall", even if a
  // server is known. Case and blanks are kept.
  struct Case {
    Json server, tool;
    const char* name;
  } cases[] = {{"qb", "show", "qb.show"}, {"", "show", "show"}, {5, "show", "show"},  {nullptr, "show", "show"},
               {"qb", "", "mcpToolCall"}, {"qb", nullptr, "mcpToolCall"}, {" QB ", " Show", " QB . Show"}};
  for (const auto& c : cases) {
    Json item = {{"type", "mcpToolCall"}};
    // A null in the table leaves the member out, so those rows test an absent member and not a
    // null one.
    if (!c.server.is_null()) item["server"] = c.server;
    if (!c.tool.is_null()) item["tool"] = c.tool;
    EXPECT_EQ(codex_adapter::map_mcp_tool_name(item), c.name) << item;
  }
}

TEST(ItemEvents, TimestampsAndIds) {
  Json stamped = codex_adapter::with_timestamp(Json{{"timestamp", 1}, {"type", "x"}});
  // The old value 1 must be replaced, not kept. The bound also checks the unit: the present time
  // in seconds would be about a thousand times too small.
  EXPECT_GT(stamped["timestamp"].get<int64_t>(), 1'700'000'000'000);
  // A value that is not an object cannot carry a timestamp and comes back unchanged.
  EXPECT_EQ(codex_adapter::with_timestamp("text"), "text");

  EXPECT_EQ(codex_adapter::extract_turn_id(Json{{"turn", {{"id", "u"}}}}), "u");
  // The two extractors differ on bad input. A turn id that is not a string is simply absent,
  // whereas a missing thread id is a protocol error that quotes the response. An empty thread id
  // is accepted as it is.
  EXPECT_EQ(codex_adapter::extract_turn_id(Json{{"turn", {{"id", 5}}}}), std::nullopt);
  EXPECT_EQ(codex_adapter::extract_thread_id(Json{{"thread", {{"id", ""}}}}), "");
  auto missing = codex_adapter::extract_thread_id(Json{{"thread", {{"name", "t"}}}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "codex_protocol_error");
  EXPECT_EQ(missing.error().message, R"(Codex response did not include thread.id: {"thread":{"name":"t"}})");
}

TEST(ItemEvents, UsageRecords) {
  // Mixes the spellings on purpose: 3 beats 99 because camelCase is preferred, and output_tokens
  // is read because it has no camelCase twin. The record holds no cumulative figures, so those
  // keys come out null.
  Json usage = codex_adapter::map_usage(
      Json{{"last", {{"inputTokens", 3}, {"input_tokens", 99}, {"output_tokens", 4}}}, {"model_context_window", 1000}});
  EXPECT_EQ(usage["input_tokens"], 3);
  EXPECT_EQ(usage["output_tokens"], 4);
  EXPECT_EQ(usage["model_context_window"], 1000);
  for (const char* key : {"cumulative_input_tokens", "cumulative_output_tokens", "cumulative_reasoning_output_tokens",
                          "cumulative_cached_input_tokens", "cumulative_total_tokens"})
    EXPECT_EQ(usage[key], nullptr) << key;
  Json empty = codex_adapter::map_usage(nullptr);
  // Null input still gives the full set of keys, so the record has the same shape whether or not
  // usage is known.
  EXPECT_EQ(empty.size(), 11u);
  for (const auto& [key, value] : empty.items()) EXPECT_EQ(value, nullptr) << key;
}

TEST(ItemEvents, ProviderErrorClassification) {
  // The rows depend on the order of the checks: a text with both "Unauthorized" and "usage limit"
  // is a usage limit. Lower-case "unauthorized" without the 401 stays a plain provider_error. A
  // closed message="..." part replaces the whole text, even when it is empty, and an unclosed one
  // leaves the text as it was.
  struct Case {
    const char* message;
    const char* code;
    const char* text;
  } cases[] = {
      {"You hit your USAGE LIMIT today", "usage_limit_exceeded", "You hit your USAGE LIMIT today"},
      {"usageLimitExceeded", "usage_limit_exceeded", "usageLimitExceeded"},
      {"request unauthorized", "provider_error", "request unauthorized"},
      {"Unauthorized and usage limit", "usage_limit_exceeded", "Unauthorized and usage limit"},
      {"401 Unauthorized", "auth_error", "401 Unauthorized"},
      {"AUTHENTICATION failed", "auth_error", "AUTHENTICATION failed"},
      {"Rate limit reached", "rate_limited", "Rate limit reached"},
      {R"(stream error: message="quota gone" code=1)", "provider_error", "quota gone"},
      {R"(x message="" y)", "provider_error", ""},
      {R"(x message="never closed)", "provider_error", R"(x message="never closed)"},
  };
  // Compares the whole object, so code and text are checked together and an extra member would
  // fail.
  for (const auto& c : cases)
    EXPECT_EQ(codex_adapter::classify_provider_error(c.message),
              (Json{{"provider_error_code", c.code}, {"provider_error_message", c.text}}))
        << c.message;
}

}  // namespace
