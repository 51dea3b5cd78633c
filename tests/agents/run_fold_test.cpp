/*
 * Folds hand-written JSON events into an AgentRunState through agents::update_run_state_from_event
 * and checks the state that results. Most scenarios are rows of a table: a FoldCase pairs an event
 * list with a check, and the parameterized test folds the list into a fresh state and hands it to
 * the check. Separate tests handle what a row can't express, such as a preset starting state or a
 * look at the state between two events. The last ones call the text helpers directly, without a
 * state. The current time is a constant argument, so timestamps compare exactly.
 */
#include "agents/run_fold.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "db/payload/tool_output.h"
#include "named_run_context.h"

namespace {

using run_events_test::run_context;

using agents::AgentRunState;
using common::Json;

// States here are created at time 0 or 5, so a field equal to kNow must have been stamped while
// folding and can't be left over from creation.
constexpr int64_t kNow = 1'700'000'000'000;

// The state is taken by value: the default argument builds a new one at each call, so no case sees
// another's events. Events are applied in list order, all at the same kNow.
AgentRunState fold(const std::vector<Json>& events, AgentRunState state = AgentRunState(run_context("r"), 0)) {
  for (const Json& event : events) agents::update_run_state_from_event(state, event, kNow);
  return state;
}

// Indexes into the result count messages only, so messages(s)[1] need not be timeline[1]; checks
// on an item's place read s.timeline itself.
std::vector<Json> messages(const AgentRunState& state) {
  std::vector<Json> out;
  for (const Json& item : state.timeline)
    if (item["type"] == "message") out.push_back(item);
  return out;
}

// Without an id the key is left out rather than set to null, because the fold can treat a present
// key of the wrong type differently from an absent one.
Json delta(const std::string& text, std::optional<std::string> item = std::nullopt) {
  Json event{{"type", "message_delta"}, {"delta", text}};
  if (item) event["provider_item_id"] = *item;
  return event;
}

// The name becomes the test's suffix through the generator at the end of the table, so it must be
// unique and hold only letters, digits and underscores. The check returns void, which ASSERT_
// macros need in order to leave it early.
struct FoldCase {
  std::string name;
  std::vector<Json> events;
  std::function<void(const AgentRunState&)> check;
};

class AgentRunFoldCases : public ::testing::TestWithParam<FoldCase> {};

TEST_P(AgentRunFoldCases, Folds) {
  const FoldCase& c = GetParam();
  c.check(fold(c.events));
}

// Longer than the limit of 500, so the case that puts "é" in front of it is cut: "é" plus 499 of
// these characters remain.
const std::string k600(600, 'x');

INSTANTIATE_TEST_SUITE_P(
    Table, AgentRunFoldCases,
    ::testing::Values(
        FoldCase{"DeltasThenTheCompletedMessageGiveOneMessage",
                 {delta("hel", "m1"), delta("lo", "m1"), Json{{"type", "message_completed"}, {"content", "hello"}}},
                 [](const AgentRunState& s) {
                   // The completed message repeats the whole streamed text, "hel" + "lo", so
                   // merging it adds nothing and opens no second message.
                   EXPECT_EQ(s.text, "hello");
                   ASSERT_EQ(messages(s).size(), 1u);
                   EXPECT_EQ(messages(s)[0]["content"], "hello");
                   // The completed message carries no id, so the one from the deltas stands.
                   EXPECT_EQ(s.last_provider_item_id, "m1");
                 }},
        FoldCase{"AMessageThatDoesNotContinueTheTextIsAppended",
                 {delta("abc"), Json{{"type", "message"}, {"content", "xyz"}}},
                 [](const AgentRunState& s) {
                   // "xyz" neither extends "abc" nor ends it, so it counts as new text; it joins
                   // the open message instead of starting another.
                   EXPECT_EQ(s.text, "abcxyz");
                   ASSERT_EQ(messages(s).size(), 1u);
                   EXPECT_EQ(messages(s)[0]["content"], "abcxyz");
                 }},
        FoldCase{"AMessageRepeatingTheEndOfTheTextChangesNothing",
                 {delta("hello world"), Json{{"type", "message_completed"}, {"content", "world"}}},
                 [](const AgentRunState& s) {
                   // "world" is already the end of the text. Appending it would give "hello
                   // worldworld".
                   EXPECT_EQ(s.text, "hello world");
                   ASSERT_EQ(s.timeline.size(), 1u);
                   EXPECT_EQ(s.timeline[0]["content"], "hello world");
                 }},
        FoldCase{"FinalContentReplacesTheMessageOfTheLastProviderItem",
                 {delta("draft", "m1"), Json{{"type", "tool_use"}, {"name", "sh"}, {"id", "t1"}},
                  Json{{"type", "provider_stop"}, {"final_content", "final"}, {"provider_status", "completed"}}},
                 [](const AgentRunState& s) {
                   // The stop event has no provider_item_id, so the id remembered from the delta,
                   // "m1", picks the message to replace, although a tool use has come after it.
                   EXPECT_EQ(s.text, "final");
                   EXPECT_EQ(s.final_content, "final");
                   EXPECT_EQ(s.terminal_status, "completed");
                   ASSERT_EQ(messages(s).size(), 1u);
                   EXPECT_EQ(messages(s)[0]["content"], "final");
                   EXPECT_EQ(messages(s)[0]["provider_item_id"], "m1");
                   // The stop event has no timestamp of its own, so the replacement takes the time
                   // of folding.
                   EXPECT_EQ(messages(s)[0]["timestamp"], kNow);
                   EXPECT_EQ(s.timeline[0]["type"], "message");  // replaced where it was
                 }},
        FoldCase{"FinalContentWithoutAnyItemIdLeavesOneMessage",
                 {delta("a"), Json{{"type", "thinking"}, {"thinking", "hm"}}, delta("b"),
                  Json{{"type", "stop"}, {"final_content", "done"}, {"status", "completed"}}},
                 [](const AgentRunState& s) {
                   // Text was streamed both before and after the thinking item, with no id to tell
                   // which part the final content replaces. A single message remains, standing
                   // last.
                   ASSERT_EQ(messages(s).size(), 1u);
                   EXPECT_EQ(s.timeline.back()["content"], "done");
                   EXPECT_EQ(s.timeline.size(), 2u);  // the thinking item stays
                   EXPECT_EQ(s.terminal_status, "completed");  // "stop" is "provider_stop"
                 }},
        FoldCase{"EmptyFinalContentRemovesTheMatchingMessage",
                 {delta("draft", "m1"), Json{{"type", "provider_stop"}, {"final_content", ""}, {"provider_item_id", "m1"}}},
                 [](const AgentRunState& s) {
                   // An empty final_content still counts as given: it clears the streamed "draft"
                   // from the text and the timeline, instead of being taken for a missing value.
                   EXPECT_TRUE(messages(s).empty());
                   EXPECT_EQ(s.text, "");
                 }},
        FoldCase{"FinalContentForAnUnknownItemIsAppended",
                 {delta("draft", "m1"), Json{{"type", "provider_stop"}, {"final_content", "x"}, {"provider_item_id", "m2"}}},
                 [](const AgentRunState& s) {
                   // The message of "m1" stays at index 0, since the final content belongs to
                   // another item.
                   ASSERT_EQ(messages(s).size(), 2u);
                   EXPECT_EQ(messages(s)[1]["provider_item_id"], "m2");
                 }},
        FoldCase{"TheFailureReasonIsTheLastNonBlankErrorTrimmedTo500Characters",
                 {Json{{"type", "stderr"}, {"data", "  first line \n"}}, Json{{"type", "stderr"}, {"data", " \t\n"}}},
                 [](const AgentRunState& s) { EXPECT_EQ(s.failure_reason, "first line"); }},
        FoldCase{"ALongErrorKeepsItsFirst500Characters",
                 {Json{{"type", "error"}, {"content", "é" + k600}}},
                 [](const AgentRunState& s) {
                   // The next line dereferences the optional, so the check must stop here if it is
                   // empty.
                   ASSERT_TRUE(s.failure_reason);
                   // The limit counts characters, not bytes: "é" takes two bytes in UTF-8, so the
                   // 500 characters kept here are 501 bytes. A cut by bytes would keep one "x"
                   // fewer.
                   EXPECT_EQ(*s.failure_reason, "é" + std::string(499, 'x'));
                 }},
        FoldCase{"APresentKeyOfTheWrongTypeBlocksItsAlternatives",
                 {Json{{"type", "error"}, {"data", 5}, {"content", "boom"}},
                  Json{{"type", "provider_stop"}, {"provider_status", nullptr}, {"status", "completed"}}},
                 [](const AgentRunState& s) {
                   // "data" is present but a number, so the search for a reason ends there and
                   // never reaches "boom" in "content".
                   EXPECT_EQ(s.failure_reason, std::nullopt);
                   EXPECT_EQ(s.timeline[0]["content"], "boom");  // the item reads "content" first
                   // The null provider_status hides "status" in the same way, and no terminal
                   // status is set.
                   EXPECT_EQ(s.terminal_status, std::nullopt);
                 }},
        FoldCase{"AFractionalTimestampCountsAsNow",
                 {Json{{"type", "message_delta"}, {"delta", "x"}, {"timestamp", 1.5}},
                  Json{{"type", "thinking"}, {"thinking", "t"}, {"timestamp", 77}}},
                 [](const AgentRunState& s) {
                   // Only the whole number 77 is taken as a timestamp; 1.5 is not rounded but
                   // replaced by the time of folding.
                   EXPECT_EQ(s.timeline[0]["timestamp"], kNow);
                   EXPECT_EQ(s.timeline[1]["timestamp"], 77);
                 }},
        FoldCase{"ArtifactsAreUpsertedIntoTheExecutionData",
                 {Json{{"type", "artifact_registered"}, {"artifact", {{"id", "a1"}, {"title", "v1"}}}},
                  Json{{"type", "artifact_registered"}, {"artifact", {{"id", "a1"}, {"title", "v2"}}}},
                  Json{{"type", "artifact_registered"}, {"artifact", "not an object"}}},
                 [](const AgentRunState& s) {
                   const Json& list = s.context.execution_data["artifacts"];
                   // The second event has the same id and replaces the first entry; the third has
                   // no object to store and adds nothing.
                   ASSERT_EQ(list.size(), 1u);
                   EXPECT_EQ(list[0]["title"], "v2");
                   // Unlike the list, the timeline keeps an item for both registrations of "a1",
                   // so its history shows "v1" and then "v2".
                   ASSERT_EQ(s.timeline.size(), 2u);
                   EXPECT_EQ(s.timeline[1]["toolOutput"], "v2");
                   EXPECT_EQ(s.last_event_type, "artifact_registered");
                 }},
        FoldCase{"AControllerStopRequestMarksTheRunCancelled",
                 {Json{{"type", "controller_stop_requested"}, {"stop_reason", "parent"}, {"controlled_by_node_id", "p"}}},
                 [](const AgentRunState& s) {
                   EXPECT_TRUE(s.cancel_requested);
                   EXPECT_EQ(s.stop_reason, "parent");
                   EXPECT_EQ(s.timeline[0]["controlled_by_node_id"], "p");
                 }},
        FoldCase{"AnUntypedEventChangesOnlyTheStreamSequence",
                 {Json{{"stream_seq", 9}, {"delta", "x"}, {"usage", 1}}, Json{{"type", 3}, {"stream_seq", 10}}},
                 [](const AgentRunState& s) {
                   // A missing type and a numeric type are treated alike: stream_seq is still
                   // taken, so the position in the stream advances even over events the fold can't
                   // interpret.
                   EXPECT_EQ(s.last_stream_seq, 10u);
                   // This and the 0 below are the values the state was created with.
                   EXPECT_EQ(s.last_event_type, "run_state_created");
                   EXPECT_EQ(s.last_event_at_ms, 0);
                   EXPECT_TRUE(s.timeline.empty() && s.text.empty() && !s.usage);
                 }},
        FoldCase{"ProviderMetadataIsDeepMergedAndNullReplaces",
                 {Json{{"type", "session"}, {"session_id", "s1"}, {"provider", "codex"}},
                  Json{{"type", "provider_meta"}, {"meta", {{"model", {{"name", "m"}}}}}},
                  Json{{"type", "provider_meta"}, {"meta", {{"model", {{"effort", "high"}}}, {"x", {1, 2}}}}},
                  Json{{"type", "provider_meta"}, {"meta", {{"x", nullptr}}}}},
                 [](const AgentRunState& s) {
                   // Both "model" objects survive because objects merge key by key. A null is
                   // stored as a value: it replaces the array under "x" but doesn't remove the
                   // key. The session event's id and provider land in the same object under
                   // prefixed keys.
                   EXPECT_EQ(s.meta, (Json{{"agent_session_id", "s1"},
                                           {"agent_session_provider", "codex"},
                                           {"model", {{"effort", "high"}, {"name", "m"}}},
                                           {"x", nullptr}}));
                 }},
        FoldCase{"ToolOutputGoesToTheLatestToolUseOfItsId",
                 {Json{{"type", "tool_use"}, {"id", "t1"}}, Json{{"type", "tool_use"}, {"id", "t1"}},
                  Json{{"type", "tool_output_delta"}, {"toolUseId", "t1"}, {"delta", "out"}},
                  Json{{"type", "tool_output_delta"}, {"toolUseId", "zz"}, {"delta", "lost"}}},
                 [](const AgentRunState& s) {
                   // Two tool uses share the id "t1", and the output must not reach the earlier
                   // one.
                   EXPECT_FALSE(s.timeline[0].contains("toolOutput"));
                   EXPECT_EQ(s.timeline[1]["toolOutput"], "out");
                   // Output for the unknown id "zz" is dropped; it creates no item of its own.
                   EXPECT_EQ(s.timeline.size(), 2u);
                 }},
        FoldCase{"TracesKeepTheLatestMarkOfEachName",
                 {Json{{"type", "trace"}, {"name", "thread_ready"}, {"ts", 1}, {"trace_id", "tr"}},
                  Json{{"type", "trace"}, {"name", "thread_ready"}, {"ts", 2}, {"detail", {{"k", 1}}}},
                  Json{{"type", "trace"}, {"name", 5}, {"ts", 3}}},
                 [](const AgentRunState& s) {
                   // The second trace has no trace_id and doesn't clear the first one's.
                   EXPECT_EQ(s.latency_trace.trace_id, "tr");
                   // The later mark replaces the whole entry, so "ts" is 2 and not 1. The event
                   // whose name is a number leaves no mark.
                   EXPECT_EQ(s.latency_trace.marks, (Json{{"thread_ready", {{"ts", 2}, {"detail", {{"k", 1}}}}}}));
                 }},
        FoldCase{"UsageIsCopiedFromUsageAndStopEvents",
                 {Json{{"type", "usage"}, {"usage", {{"in", 1}}}}, Json{{"type", "provider_stop"}, {"usage", nullptr}}},
                 [](const AgentRunState& s) {
                   // The optional must be filled and hold a JSON null: a null usage in the stop
                   // event overwrites {"in": 1} rather than being skipped as absent.
                   ASSERT_TRUE(s.usage);
                   EXPECT_TRUE(s.usage->is_null());
                 }}),
    [](const auto& info) { return info.param.name; });

// The event type has no meaning to the fold, yet it counts as activity. Its own timestamp, 3, must
// not end up in last_event_at_ms, which records when the event was folded.
TEST(AgentRunFold, TypedEventsResetIdlenessAndStampTheTimeOfFolding) {
  AgentRunState state(run_context("r"), 5);
  state.idle_ms = 40'000;
  agents::update_run_state_from_event(state, Json{{"type", "custom_codex_thing"}, {"timestamp", 3}}, kNow);
  EXPECT_EQ(state.idle_ms, 0);
  EXPECT_EQ(state.last_event_at_ms, kNow);
  EXPECT_EQ(state.last_event_type, "custom_codex_thing");
}

TEST(AgentRunFold, DeltasIntoATruncatedToolOutputLeaveItUnchanged) {
  AgentRunState state(run_context("r"), 0);
  agents::update_run_state_from_event(state, Json{{"type", "tool_use"}, {"id", "t"}}, kNow);
  // Must be longer than tool_output::kBound, or nothing is truncated and the checks below lose
  // their point.
  const std::string big(300'000, 'a');
  agents::update_run_state_from_event(state, Json{{"type", "tool_output_delta"}, {"id", "t"}, {"delta", big}}, kNow);
  const std::string truncated = state.timeline[0]["toolOutput"].get<std::string>();
  EXPECT_EQ(truncated.size(), tool_output::kBound);
  EXPECT_NE(truncated.find(tool_output::kMarker), std::string::npos);
  // Appending "more" would put text behind the cut and push the output over its bound. These
  // deltas name their tool use by "id", where the table's case uses "toolUseId"; both keys work.
  agents::update_run_state_from_event(state, Json{{"type", "tool_output_delta"}, {"id", "t"}, {"delta", "more"}}, kNow);
  EXPECT_EQ(state.timeline[0]["toolOutput"], truncated);
}

// "expected" differs between the two tables that use this: the whole merged text for
// merge_text_output, only the new part for derive_incremental_text.
struct TextCase {
  std::string previous;
  std::string incoming;
  std::string expected;
};

// Standard-error lines become timeline items up to a bound per run (a count and a size); the rest
// are only counted, and the finalised timeline ends with one item saying how many were left out.
TEST(AgentRunFold, StandardErrorFillsTheTimelineOnlyUpToItsBound) {
  auto stderr_line = [](std::string text) { return Json{{"type", "stderr"}, {"data", std::move(text)}}; };
  struct Case {
    std::string name;
    std::vector<Json> lines;
    size_t kept;
    std::string summary;  // "" for none
  };
  // Two lines over the count, hence "2 more" in the summary. The parentheses matter: braces would
  // build a list of two elements, the number and the line.
  std::vector<Json> many(agents::kMaxStderrTimelineItems + 2, stderr_line("warn"));
  // Two of these lines, 8 MiB together, are kept and the one-byte line after them is not, so that
  // case meets the size limit after only three lines.
  const std::string four_mib(4u << 20, 'e');
  const Case cases[] = {
      {"a few lines", {stderr_line("a"), stderr_line("b")}, 2, ""},
      {"more lines than the count", many, agents::kMaxStderrTimelineItems,
       "2 more standard-error lines were left out of the timeline."},
      {"more bytes than the size", {stderr_line(four_mib), stderr_line(four_mib), stderr_line("x")}, 2,
       "1 more standard-error line was left out of the timeline."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentRunState state = fold(c.lines);
    // The summary is not among these items; it is built separately from the state below.
    EXPECT_EQ(state.timeline.size(), c.kept);
    auto summary = agents::stderr_summary_item(state, kNow);
    EXPECT_EQ(summary ? (*summary)["content"].get<std::string>() : "", c.summary);
  }
}

// An incoming text that begins with the previous one replaces it, and one that the previous text
// begins or ends with adds nothing. Anything else is appended whole, even if the two overlap in
// part ("abc" + "bcde" gives "abcbcde") or the new text sits in the middle of the old ("cd" in
// "abcdef").
TEST(AgentRunFold, MergeTextOutput) {
  const std::vector<TextCase> cases = {
      {"abc", "", "abc"},          {"", "abc", "abc"},        {"abc", "abcdef", "abcdef"},
      {"abc", "xyz", "abcxyz"},    {"abcdef", "abc", "abcdef"}, {"abcdef", "def", "abcdef"},
      {"abc", "bcde", "abcbcde"},  {"abcdef", "cd", "abcdefcd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(agents::merge_text_output(c.previous, c.incoming), c.expected) << c.previous << " + " << c.incoming;
    // In place, the answer is the part added at the end.
    std::string text = c.previous;
    // For "abc" + "xyz" both sides are "xyz", the tail that turns "abc" into "abcxyz"; where the
    // merge changes nothing both are empty.
    EXPECT_EQ(agents::merge_text_output_into(text, c.incoming), agents::derive_incremental_text(c.previous, c.expected));
    EXPECT_EQ(text, c.expected);
  }
}

// Looser than the merge above: a partial overlap is cut off and a text found anywhere in the
// previous one yields nothing, where merge_text_output would append both whole.
TEST(AgentRunFold, DeriveIncrementalText) {
  const std::vector<TextCase> cases = {
      {"abc", "", ""},
      {"", "abc", "abc"},
      {"abc", "abc", ""},
      {"abcdef", "abc", ""},
      {"abc", "abcdef", "def"},
      {"hello wor", "world", "ld"},  // overlap of "wor"
      {"xbcy", "bc", ""},            // contained, without an overlap at the end
      {"abc", "xyz", "xyz"},
      {"..a\xC3\xA9", "a\xC3\xA9!", "!"},  // an overlap that ends after a two-byte "é"
      // previous ends with the first byte of "é": an overlap would end inside it, so there is none.
      {"..\xC3", "\xC3\xA9x", "\xC3\xA9x"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(agents::derive_incremental_text(c.previous, c.incoming), c.expected) << c.previous << " / " << c.incoming;
}

// A blank input gives no reason at all instead of an empty one, which lets the fold keep an
// earlier error when a blank line follows it.
TEST(AgentRunFold, CleanFailureReason) {
  EXPECT_EQ(agents::clean_failure_reason("\u00a0\u2003 \n"), std::nullopt);  // Unicode blanks only
  EXPECT_EQ(agents::clean_failure_reason("\u2003boom\u00a0"), "boom");
  // One character over the limit, so exactly one is cut.
  EXPECT_EQ(agents::clean_failure_reason(std::string(501, 'z'))->size(), 500u);
}

}  // namespace
