/*
 * Checks how raw agent events become timeline items and how streamed message text is gathered into
 * messages. The table feeds one event at a time to normalize_timeline_event and compares the whole
 * result, so a missing key, an extra key or a null in place of a value fails the case. Message
 * events give no item there; their text goes through append_message_timeline_segment_for_item,
 * which changes a timeline array in place and whose result depends on what the array already
 * holds.
 */
#include "agents/timeline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/payload/tool_output.h"

namespace {

using common::Json;

// Passed as the current time and expected as the timestamp of each event that carries none; the
// first case brings its own 5 and must keep it.
constexpr int64_t kNow = 1'700'000'000'000;

struct ItemCase {
  std::string name;
  Json event;
  std::optional<Json> item;  // none: no item
};

class AgentTimelineItems : public ::testing::TestWithParam<ItemCase> {};

// Both sides are optionals: two empty ones are equal and an empty one never equals an item, so one
// comparison covers the cases with and without an item.
TEST_P(AgentTimelineItems, Normalises) {
  const ItemCase& c = GetParam();
  EXPECT_EQ(agents::normalize_timeline_event(c.event, kNow), c.item);
}

// The cases fix which source key wins when several are present, and the order differs by type:
// name before tool_name for a tool use, the reverse for a tool result; data before content for
// stderr, the reverse for error. A key present with null still wins: name null beside tool_name b
// gives toolName null, and is_delta null stays null where an absent flag gives false. A tool use
// without an id or input gets nulls, not missing keys.
INSTANTIATE_TEST_SUITE_P(
    Table, AgentTimelineItems,
    ::testing::Values(
        ItemCase{"ToolUseTriesNameBeforeToolName",
                 {{"type", "tool_use"}, {"name", "a"}, {"tool_name", "b"}, {"id", "u1"}, {"timestamp", 5}},
                 Json{{"type", "tool_use"}, {"timestamp", 5}, {"toolName", "a"}, {"toolInput", nullptr},
                      {"toolUseId", "u1"}, {"commandActions", nullptr}, {"providerItem", nullptr},
                      {"provider_item_id", "u1"}}},
        ItemCase{"ANullNameBlocksToolName",
                 {{"type", "tool_use"}, {"name", nullptr}, {"tool_name", "b"}},
                 Json{{"type", "tool_use"}, {"timestamp", kNow}, {"toolName", nullptr}, {"toolInput", nullptr},
                      {"toolUseId", nullptr}, {"commandActions", nullptr}, {"providerItem", nullptr},
                      {"provider_item_id", nullptr}}},
        ItemCase{"CommandActionsComeFromTheProviderItem",
                 {{"type", "tool_use"}, {"provider_item", {{"commandActions", {"ls"}}}}},
                 Json{{"type", "tool_use"}, {"timestamp", kNow}, {"toolName", nullptr}, {"toolInput", nullptr},
                      {"toolUseId", nullptr}, {"commandActions", {"ls"}},
                      {"providerItem", {{"commandActions", {"ls"}}}}, {"provider_item_id", nullptr}}},
        ItemCase{"ToolResultTriesToolNameBeforeName",
                 {{"type", "tool_result"}, {"name", "a"}, {"tool_name", "b"}, {"output", "o"}, {"is_error", true}},
                 Json{{"type", "tool_result"}, {"timestamp", kNow}, {"toolName", "b"}, {"toolOutput", "o"},
                      {"isError", true}, {"toolUseId", nullptr}}},
        ItemCase{"ThinkingWithoutDeltaFlag",
                 {{"type", "thinking"}, {"content", "c"}},
                 Json{{"type", "thinking"}, {"timestamp", kNow}, {"content", "c"}, {"isDelta", false}}},
        ItemCase{"ThinkingWithANullDeltaFlag",
                 {{"type", "thinking"}, {"thinking", "t"}, {"content", "c"}, {"is_delta", nullptr}},
                 Json{{"type", "thinking"}, {"timestamp", kNow}, {"content", "t"}, {"isDelta", nullptr}}},
        ItemCase{"StderrReadsDataFirst",
                 {{"type", "stderr"}, {"data", "d"}, {"content", "c"}},
                 Json{{"type", "error"}, {"timestamp", kNow}, {"content", "d"}}},
        ItemCase{"ErrorReadsContentFirst",
                 {{"type", "error"}, {"data", "d"}, {"content", "c"}},
                 Json{{"type", "error"}, {"timestamp", kNow}, {"content", "c"}}},
        ItemCase{"AnArtifactWithoutTitleFilenameOrKind",
                 {{"type", "artifact_registered"}, {"artifact", {{"id", "a1"}}}},
                 Json{{"type", "tool_result"}, {"timestamp", kNow}, {"toolName", "show_output"},
                      {"toolOutput", "output preview"}, {"isError", false}, {"toolUseId", "a1"}}},
        ItemCase{"AnArtifactNamedByItsFilename",
                 {{"type", "artifact_registered"}, {"artifact", {{"filename", "f.png"}, {"kind", "image"}}}},
                 Json{{"type", "tool_result"}, {"timestamp", kNow}, {"toolName", "show_output"},
                      {"toolOutput", "f.png"}, {"isError", false}, {"toolUseId", nullptr}}},
        ItemCase{"AnArtifactThatIsNoObject", {{"type", "artifact_registered"}, {"artifact", "x"}}, std::nullopt},
        ItemCase{"ASteerRequest",
                 {{"type", "user_steer_requested"}, {"content", "go"}, {"idempotencyKey", "k"}},
                 Json{{"type", "user_steer_requested"}, {"timestamp", kNow}, {"content", "go"},
                      {"idempotency_key", nullptr}}},
        ItemCase{"AStopRequestFromAnotherAgent",
                 {{"type", "controller_stop_requested"}, {"stop_reason", "r"}},
                 Json{{"type", "controller_stop_requested"}, {"timestamp", kNow}, {"controlled_by_node_id", nullptr},
                      {"stop_reason", "r"}}},
        ItemCase{"MessagesAndUnknownTypesGiveNoItem", {{"type", "message_delta"}, {"delta", "x"}}, std::nullopt},
        ItemCase{"AnEventWithoutAStringType", {{"type", 1}, {"content", "x"}}, std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(AgentTimeline, LongToolOutputIsBoundedAtAnyDepth) {
  const std::string big(300'000, 'q');
  auto result = agents::normalize_timeline_event(Json{{"type", "tool_result"}, {"toolOutput", big}}, kNow);
  const std::string output = (*result)["toolOutput"];
  // The marker counts towards the bound: the shortened text, marker included, may not exceed it.
  EXPECT_LE(output.size(), tool_output::kBound);
  EXPECT_NE(output.find(tool_output::kMarker), std::string::npos);

  // The provider item is carried over as an object, so the limit has to reach a string inside it,
  // not just the top-level output.
  auto use = agents::normalize_timeline_event(
      Json{{"type", "tool_use"}, {"provider_item", {{"aggregatedOutput", big}}}}, kNow);
  EXPECT_EQ((*use)["providerItem"]["aggregatedOutput"].get<std::string>().size(), tool_output::kBound);
}

struct Segment {
  std::string text;
  std::optional<std::string> item_id;
};

// Appends the segments in order with times 1, 2, 3 and so on, then reduces each item to its type
// and content. The timeline is taken by value, so calls share nothing. An item without content
// gives a null.
std::vector<std::pair<std::string, Json>> join(const std::vector<Segment>& segments, Json::array_t timeline = {}) {
  int64_t t = 0;
  for (const auto& s : segments)
    agents::append_message_timeline_segment_for_item(
        timeline, s.text, ++t, s.item_id ? std::optional<std::string_view>(*s.item_id) : std::nullopt);
  std::vector<std::pair<std::string, Json>> out;
  for (const Json& item : timeline)
    out.emplace_back(item["type"], item.contains("content") ? item["content"] : Json());
  return out;
}

TEST(AgentTimeline, MessageSegmentsJoinPerProviderItem) {
  using Items = std::vector<std::pair<std::string, Json>>;
  EXPECT_EQ(join({{"a", "A"}, {"b", "A"}, {"c", "B"}}), (Items{{"message", "ab"}, {"message", "c"}}));
  EXPECT_EQ(join({{"a", "A"}, {"b", std::nullopt}}), (Items{{"message", "ab"}}));  // no id extends
  // The rule is not symmetric: text with an id does not extend a message that has none, though
  // text without an id extends one that has.
  EXPECT_EQ(join({{"a", std::nullopt}, {"b", "A"}}), (Items{{"message", "a"}, {"message", "b"}}));
  EXPECT_EQ(join({{"hello", "A"}, {"llo", "A"}}), (Items{{"message", "hello"}}));  // a repeated end
  // Empty text must not open a message, so the timeline stays empty.
  EXPECT_EQ(join({{"", "A"}}), Items{});

  // A tool use in between closes the message, even for the same provider item.
  Json::array_t timeline;
  agents::append_message_timeline_segment_for_item(timeline, "a", 1, "A");
  timeline.push_back(Json{{"type", "tool_use"}});
  agents::append_message_timeline_segment_for_item(timeline, "b", 2, "A");
  ASSERT_EQ(timeline.size(), 3u);
  // The second message takes the time of its own segment, 2, and records its provider item; the
  // first keeps time 1.
  EXPECT_EQ(timeline[2], (Json{{"type", "message"}, {"timestamp", 2}, {"content", "b"}, {"provider_item_id", "A"}}));
  EXPECT_EQ(timeline[0]["timestamp"], 1);
}

}  // namespace
