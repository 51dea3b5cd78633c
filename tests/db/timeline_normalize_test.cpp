/*
 * Checks how journal events turn into the timeline items kept in a payload. One event goes through
 * db::normalize_journal_timeline_event, which yields an item or nothing;
 * db::build_timeline_from_journal takes a sequence of rows and also folds output deltas into the
 * tool_use item they belong to. Further tests cover placing a finished list under execution_data
 * and deciding whether a list holds structured events. The tests share no state.
 */
#include <gtest/gtest.h>

#include "db/payload/tool_output.h"
#include "db/payload/timeline.h"

namespace {

using common::Json;

constexpr int64_t kNow = 1'700'000'000;  // seconds; items without a usable timestamp get kNow * 1000

Json parse(std::string_view text) { return common::parse_json(text).value(); }

// Values are compared after parsing, so spacing and line breaks in expected do not matter, while a
// key holding null still differs from an absent key.
struct NormalizeCase {
  const char* name;
  const char* event;
  const char* expected;  // "null" when no item results
};

TEST(TimelineNormalize, EventsBecomeItemsByTheKeyTable) {
  // Which spelling wins depends on the type: given both name and tool_name, tool_use takes bash
  // from name and tool_result takes other from tool_name. A timestamp has to be an integer that
  // fits int64_t; 9223372036854775808 is 2^63, one past the maximum, so 1,700,000,000 * 1000 =
  // 1,700,000,000,000 takes its place.
  const NormalizeCase cases[] = {
      {"tool_use takes name, input and id",
       R"({"type":"tool_use","name":"bash","tool_name":"other","input":{"cmd":"ls"},"id":"t1","timestamp":5})",
       R"({"commandActions":null,"providerItem":null,"provider_item_id":"t1","timestamp":5,"toolInput":{"cmd":"ls"},
           "toolName":"bash","toolUseId":"t1","type":"tool_use"})"},
      {"tool_result prefers tool_name over name",
       R"({"type":"tool_result","name":"bash","tool_name":"other","output":"ok","id":"t1","timestamp":5})",
       R"({"isError":false,"timestamp":5,"toolName":"other","toolOutput":"ok","toolUseId":"t1","type":"tool_result"})"},
      {"a present null hides the later spelling",
       R"({"type":"tool_result","toolName":null,"tool_name":"bash","is_error":true,"timestamp":5})",
       R"({"isError":true,"timestamp":5,"toolName":null,"toolOutput":null,"toolUseId":null,"type":"tool_result"})"},
      {"commandActions from inside provider_item",
       R"({"type":"tool_use","provider_item":{"commandActions":[{"k":"read"}]},"timestamp":5})",
       R"({"commandActions":[{"k":"read"}],"providerItem":{"commandActions":[{"k":"read"}]},"provider_item_id":null,
           "timestamp":5,"toolInput":null,"toolName":null,"toolUseId":null,"type":"tool_use"})"},
      {"stderr with data becomes an error item",
       R"({"type":"stderr","data":"boom","timestamp":5})", R"({"content":"boom","timestamp":5,"type":"error"})"},
      {"error without content or data", R"({"type":"error","timestamp":5})",
       R"({"content":null,"timestamp":5,"type":"error"})"},
      {"bare thinking", R"({"type":"thinking","timestamp":5})",
       R"({"content":null,"isDelta":false,"timestamp":5,"type":"thinking"})"},
      {"thinking delta", R"({"type":"thinking","content":"hm","is_delta":true,"timestamp":5})",
       R"({"content":"hm","isDelta":true,"timestamp":5,"type":"thinking"})"},
      {"steer key from its camelCase spelling",
       R"({"type":"user_steer_requested","content":"stop","idempotencyKey":"k1","timestamp":5})",
       R"({"content":"stop","idempotency_key":"k1","timestamp":5,"type":"user_steer_requested"})"},
      {"fractional timestamp is replaced", R"({"type":"error","content":"x","timestamp":5.5})",
       R"({"content":"x","timestamp":1700000000000,"type":"error"})"},
      {"text timestamp is replaced", R"({"type":"error","content":"x","timestamp":"5"})",
       R"({"content":"x","timestamp":1700000000000,"type":"error"})"},
      {"timestamp beyond 64 signed bits is replaced", R"({"type":"error","content":"x","timestamp":9223372036854775808})",
       R"({"content":"x","timestamp":1700000000000,"type":"error"})"},
      {"message gives nothing", R"({"type":"message","content":"hi"})", "null"},
      {"tool_output_delta gives nothing", R"({"type":"tool_output_delta","delta":"x","id":"t1"})", "null"},
      {"type compared with its case", R"({"type":"Tool_Use","name":"bash"})", "null"},
      {"type must be text", R"({"type":7,"content":"x"})", "null"},
      {"missing type", R"({"content":"x"})", "null"},
      {"not an object", R"(["error"])", "null"},
  };
  for (const auto& c : cases) {
    auto item = db::normalize_journal_timeline_event(parse(c.event), kNow);
    // No item becomes a null value here, which is also what the expected text null parses to, so
    // one comparison serves both outcomes.
    EXPECT_EQ(item.value_or(Json()), parse(c.expected)) << c.name;
  }
}

TEST(TimelineNormalize, ToolResultOutputIsBounded) {
  Json event = {{"type", "tool_result"}, {"content", std::string(tool_output::kBound + 5000, 'x')}};
  auto item = db::normalize_journal_timeline_event(event, kNow);
  ASSERT_TRUE(item);
  const auto& output = (*item)["toolOutput"].get_ref<const std::string&>();
  // With plain ASCII no cut has to move off a character, so the result fills the bound exactly.
  EXPECT_EQ(output.size(), tool_output::kBound);
  EXPECT_NE(output.find(tool_output::kMarker), std::string::npos);
}

TEST(TimelineMerge, InstallsOnlyIntoObjects) {
  Json one_item = Json::array({{{"type", "stderr"}}});
  // The rows fix these rules: an empty list adds no execution_data, an old timeline is replaced
  // rather than extended while its sibling meta stays, an execution_data that is not an object
  // gives way to a new one, and a payload that is not an object is left as it was.
  struct Case {
    const char* payload;
    Json::array_t items;
    const char* expected;
  } cases[] = {
      {R"({"a":1})", {}, R"({"a":1})"},
      {R"({"a":1,"execution_data":{"meta":{},"timeline":[{"type":"message"}]}})", one_item,
       R"({"a":1,"execution_data":{"meta":{},"timeline":[{"type":"stderr"}]}})"},
      {R"({"execution_data":"text"})", one_item, R"({"execution_data":{"timeline":[{"type":"stderr"}]}})"},
      {R"({})", one_item, R"({"execution_data":{"timeline":[{"type":"stderr"}]}})"},
      {R"([1,2])", one_item, R"([1,2])"},
      {R"(null)", one_item, R"(null)"},
  };
  for (auto& c : cases) {
    Json payload = parse(c.payload);
    db::merge_timeline_into_payload(payload, c.items);
    EXPECT_EQ(payload, parse(c.expected)) << c.payload;
  }
}

// The check goes by raw event types, not normalized ones: tool_output_delta counts although it
// yields no item of its own, and stderr counts although its item has type error.
TEST(TimelineStructured, OnlyStructuredTypesCount) {
  auto structured = [](const char* text) {
    Json items = parse(text);
    return db::timeline_has_structured_events(&items.get_ref<const Json::array_t&>());
  };
  EXPECT_FALSE(db::timeline_has_structured_events(nullptr));
  EXPECT_FALSE(structured("[]"));
  EXPECT_FALSE(structured(R"([{"type":"message"},{"content":"no type"},{"type":1},"stderr"])"));
  EXPECT_TRUE(structured(R"([{"type":"message"},{"type":"stderr"}])"));
  EXPECT_TRUE(structured(R"([{"type":"tool_output_delta"}])"));
}

std::vector<db::JournalTimelineRow> rows(std::initializer_list<std::pair<const char*, const char*>> list) {
  std::vector<db::JournalTimelineRow> out;
  for (auto& [type, payload] : list) out.push_back({type, payload});
  return out;
}

TEST(TimelineJournal, DeltasFoldIntoTheirToolUse) {
  // Two deltas reach t1: abc through toolUseId, then XYZ through tool_use_id, giving abcXYZ in row
  // order. The early one is dropped rather than held until its tool_use arrives, an unknown or
  // numeric id matches nothing, and the unparsable row is skipped without ending the build.
  auto items = db::build_timeline_from_journal(
      rows({
          {"tool_output_delta", R"({"type":"tool_output_delta","id":"t1","delta":"early"})"},  // before its tool_use
          {"tool_use", R"({"type":"tool_use","name":"bash","id":"t1","timestamp":1})"},
          {"tool_use", R"({"type":"tool_use","name":"bash","id":"t2","timestamp":2})"},
          {"tool_output_delta", R"({"type":"tool_output_delta","toolUseId":"t1","delta":"abc"})"},
          {"tool_output_delta", R"({"tool_use_id":"t1","delta":"XYZ"})"},  // type from the row
          {"tool_output_delta", R"({"type":"tool_output_delta","id":"zz","delta":"lost"})"},
          {"tool_output_delta", R"({"type":"tool_output_delta","id":7,"delta":"lost"})"},
          {"stderr", R"(not json)"},
          {"stderr", R"({"data":"warn","timestamp":3})"},
      }),
      kNow);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["toolOutput"], "abcXYZ");
  EXPECT_FALSE(items[1].contains("toolOutput"));
  // This payload has no type of its own; the row's stderr supplies it, and normalizing turns it
  // into error.
  EXPECT_EQ(items[2], parse(R"({"content":"warn","timestamp":3,"type":"error"})"));
}

TEST(TimelineJournal, DeltaFoldingStaysBounded) {
  // The deltas hold 300,000 bytes together, more than the bound, so folding has to cut: the head
  // stays all a from the first delta while the end moves on to b.
  std::string big(200'000, 'a');
  std::string more(100'000, 'b');
  // The c_str() pointers belong to temporary strings that last until this whole statement ends, so
  // rows() is called inside the build call and the pointers must not be kept beyond it.
  auto items = db::build_timeline_from_journal(
      rows({{"tool_use", R"({"type":"tool_use","id":"t1"})"},
            {"tool_output_delta", (R"({"type":"tool_output_delta","id":"t1","delta":")" + big + R"("})").c_str()},
            {"tool_output_delta", (R"({"type":"tool_output_delta","id":"t1","delta":")" + more + R"("})").c_str()}}),
      kNow);
  ASSERT_EQ(items.size(), 1u);
  const auto& output = items[0]["toolOutput"].get_ref<const std::string&>();
  EXPECT_EQ(output.size(), tool_output::kBound);
  EXPECT_EQ(output.substr(0, tool_output::kHeadBudget), big.substr(0, tool_output::kHeadBudget));
  EXPECT_EQ(output.back(), 'b');
}

}  // namespace
