// The notification loop and the completion step, in process: notifications in, agent event lines
// out, collected from the loop's line sink.
#include "codex_adapter/turn_loop.h"

#include <gtest/gtest.h>

namespace {

using codex_adapter::TurnLoop;
using codex_adapter::TurnState;
using common::Json;

// Each test feeds notifications to a loop and reads the results from two places: the lines it
// wrote and the state it works on. The loop must not outlive the fixture, because its line sink
// appends to a member here.
class TurnLoopTest : public ::testing::Test {
 protected:
  TurnLoop make(bool raw_events = false) {
    codex_adapter::ThreadChoice thread;
    thread.thread_id = "T";
    thread.requested_strategy = thread.selected_strategy = "fresh_thread";
    thread.lineage_id = "T";
    // This is set on the state apart from the thread choice, so a test that replaces the state has
    // to call make() again afterwards.
    state_.provider_thread_id = "T";
    return TurnLoop(state_, thread, raw_events, [this](const Json& line) { lines_.push_back(line); });
  }
  // The lines written since the last call, without time members.
  std::vector<Json> take() {
    // Times differ from run to run, so they are removed from copies of the lines; erasing an
    // absent key does nothing. Only top-level members are removed, and a nested one such as
    // first_delta_ts stays.
    std::vector<Json> out;
    for (Json line : lines_) {
      line.erase("timestamp");
      line.erase("ts");
      out.push_back(line);
    }
    // Emptying the list makes each call cover only what was written since the one before, so tests
    // also call it just to discard the lines of their setup.
    lines_.clear();
    return out;
  }
  // A null item id leaves the member out altogether instead of sending it as null, which gives the
  // case of a delta without an item.
  static Json delta(const std::string& text, const Json& item_id = "m1") {
    Json params = {{"delta", text}, {"threadId", "T"}, {"turnId", "U"}};
    if (!item_id.is_null()) params["itemId"] = item_id;
    return params;
  }
  // Takes all pending lines and keeps just the streamed text, so other lines waiting at that
  // moment are lost to later checks.
  std::vector<std::string> streamed() {
    std::vector<std::string> out;
    for (const Json& line : take())
      if (line["type"] == "message_delta") out.push_back(line["delta"]);
    return out;
  }

  TurnState state_;
  std::vector<Json> lines_;
};

TEST_F(TurnLoopTest, StreamsOnlyTheFinalResponseOfTheStructuredAnswer) {
  TurnLoop loop = make();
  // The four fragments in this test join into one JSON object. This one stops inside the string
  // value, so text must stream before the object can be parsed as a whole.
  loop.handle_notification("item/agentMessage/delta", delta(R"({"final_response":"Hel)"));
  auto first = take();
  ASSERT_EQ(first.size(), 3u);  // first_provider_event, first_assistant_delta, message_delta
  EXPECT_EQ(first[1]["name"], "first_assistant_delta");
  EXPECT_EQ(first[1]["details"], (Json{{"provider_turn_id", "U"}}));
  EXPECT_EQ(first[2], (Json{{"delta", "Hel"}, {"provider_item_id", "m1"}, {"provider_thread_id", "T"},
                            {"provider_turn_id", "U"}, {"type", "message_delta"}}));
  // The fragment ends in a lone backslash, whose meaning depends on the next character.
  loop.handle_notification("item/agentMessage/delta", delta(R"(lo\)"));
  EXPECT_EQ(streamed(), std::vector<std::string>{"lo"}) << "the cut escape waits for its character";
  // The n completes the escape to a newline, then come the exclamation mark and the closing quote.
  // Together with the next fragment, which belongs to another key, this must give a single
  // streamed piece.
  loop.handle_notification("item/agentMessage/delta", delta(R"(n!",)"));
  loop.handle_notification("item/agentMessage/delta", delta(R"("ai_label":"L"})"));
  EXPECT_EQ(streamed(), std::vector<std::string>{"\n!"}) << "text after the closing quote adds nothing";
  EXPECT_EQ(state_.final_content(), "Hello\n!");
  // The count is of delta notifications received: four arrived, while three pieces of text were
  // streamed.
  EXPECT_EQ(state_.delta_count, 4u);
  // The message text keeps the raw JSON with its escape undecoded, whereas the final content above
  // holds the decoded value.
  EXPECT_EQ(state_.last_message_text(), R"({"final_response":"Hello\n!","ai_label":"L"})");

  // Without an item id the text is collected under a placeholder key, so it does not mix with the
  // text of m1.
  loop.handle_notification("item/agentMessage/delta", delta("plain words", nullptr));
  EXPECT_EQ(streamed(), std::vector<std::string>{}) << "no final_response key: nothing streamed";
  EXPECT_EQ(state_.messages_by_item.at("__unknown__").text(), "plain words");
  EXPECT_EQ(state_.provider_item_id, "__unknown__");

  // No delta came for m2, so its text is taken from the completed item. It is not structured, so
  // the prose itself becomes the content.
  loop.handle_notification("item/completed", Json{{"item", {{"type", "agentMessage"}, {"id", "m2"}, {"text", "Just prose."}}},
                                                  {"threadId", "T"}, {"turnId", "U"}});
  auto completed = take();
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0], (Json{{"content", "Just prose."}, {"provider_item_id", "m2"}, {"provider_thread_id", "T"},
                                {"provider_turn_id", "U"}, {"type", "message_completed"}}));
}

TEST_F(TurnLoopTest, ToolOutputReasoningErrorsAndRawEvents) {
  TurnLoop loop = make(/*raw_events=*/true);
  // The item is wrapped in a root member here and stands bare in the completion below; both forms
  // must be understood.
  loop.handle_notification("item/started", Json{{"item", {{"root", {{"type", "commandExecution"}, {"id", "c1"}, {"command", "ls"}}}}}});
  loop.handle_notification("item/commandExecution/outputDelta", Json{{"itemId", "c1"}, {"delta", "a\n"}});
  // An empty delta and one that names no item write no line, so four output notifications give two
  // lines.
  loop.handle_notification("item/commandExecution/outputDelta", Json{{"itemId", "c1"}, {"delta", ""}});
  loop.handle_notification("item/commandExecution/outputDelta", Json{{"delta", "lost"}});
  // The id is accepted under its snake_case name too, and the piece joins the output already
  // collected for c1.
  loop.handle_notification("item/commandExecution/outputDelta", Json{{"item_id", "c1"}, {"delta", "b\n"}});
  // With no aggregated output in the item, the result has to be put together from the pieces: a
  // and b, each with its newline.
  loop.handle_notification("item/completed", Json{{"item", {{"type", "commandExecution"}, {"id", "c1"}, {"aggregatedOutput", nullptr}}}});
  auto lines = take();
  std::vector<std::string> types;
  for (const Json& line : lines) types.push_back(line["type"]);
  EXPECT_EQ(types, (std::vector<std::string>{"trace", "tool_use", "tool_output_delta", "tool_output_delta", "tool_result"}));
  // The thread id is null although the state holds T: the ids on this line come from the
  // notification, which carries none.
  EXPECT_EQ(lines[2], (Json{{"delta", "a\n"}, {"provider_item_id", "c1"}, {"provider_thread_id", nullptr},
                            {"provider_turn_id", nullptr}, {"toolUseId", "c1"}, {"type", "tool_output_delta"}}));
  EXPECT_EQ(lines[4]["toolOutput"], "a\nb\n");

  // The strings of the summary are joined by newlines and the number between them is dropped. The
  // next summary has no string at all and so writes no line.
  loop.handle_notification("item/completed", Json{{"item", {{"type", "reasoning"}, {"summary", {"one", 2, "two"}}}}});
  loop.handle_notification("item/completed", Json{{"item", {{"type", "reasoning"}, {"summary", {3}}}}});
  // A reasoning delta is passed on marked as a delta, while the empty plan delta after it writes
  // nothing.
  loop.handle_notification("item/reasoning/summaryTextDelta", Json{{"delta", "th"}});
  loop.handle_notification("item/plan/delta", Json{{"delta", ""}});
  EXPECT_EQ(take(), (std::vector<Json>{{{"content", "one\ntwo"}, {"type", "thinking"}},
                                       {{"content", "th"}, {"is_delta", true}, {"type", "thinking"}}}));

  // The message is found inside the nested error object. The codexErrorInfo value does not become
  // the error code, which stays provider_error.
  const Json nested = {{"error", {{"message", "upstream said no"}, {"codexErrorInfo", "other"}}}, {"willRetry", false}};
  loop.handle_notification("error", nested);
  // With no message to be found, the compact JSON of the whole payload stands in for it, so the
  // error line is not empty.
  loop.handle_notification("error", Json{{"code", 7}});
  EXPECT_EQ(take(), (std::vector<Json>{
                        {{"meta", {{"provider_error_code", "provider_error"}, {"provider_error_message", "upstream said no"}}}, {"type", "provider_meta"}},
                        {{"content", "upstream said no"}, {"type", "error"}},
                        {{"meta", {{"provider_error_code", "provider_error"}, {"provider_error_message", R"({"code":7})"}}}, {"type", "provider_meta"}},
                        {{"content", R"({"code":7})"}, {"type", "error"}}}));

  // A turn id that is not a string is ignored: it writes no line, and the id that follows is the
  // one kept.
  loop.handle_notification("turn/started", Json{{"turn", {{"id", 5}}}});
  loop.handle_notification("turn/started", Json{{"turn", {{"id", "U2"}}}});
  // This method has no line form of its own, so it comes out as a codex_event with its payload
  // unchanged, in a loop made with raw_events on.
  loop.handle_notification("thread/status/changed", Json{{"status", "idle"}});
  // An update without limits writes nothing; the next one carries them under the snake_case name
  // and is accepted. That leaves three lines for five notifications.
  loop.handle_notification("account/rateLimits/updated", Json{{"other", 1}});
  loop.handle_notification("account/rateLimits/updated", Json{{"rate_limits", {{"limitId", "codex"}}}});
  auto more = take();
  ASSERT_EQ(more.size(), 3u);
  EXPECT_EQ(more[0], (Json{{"meta", {{"provider_turn_id", "U2"}}}, {"type", "provider_meta"}}));
  EXPECT_EQ(more[1], (Json{{"method", "thread/status/changed"}, {"payload", {{"status", "idle"}}}, {"type", "codex_event"}}));
  EXPECT_EQ(more[2]["meta"]["provider_limits"]["limitId"], "codex");
  EXPECT_EQ(state_.provider_turn_id, "U2");
  EXPECT_TRUE(state_.provider_notification_methods.contains("thread/status/changed"));
}

TEST_F(TurnLoopTest, CompletionWritesItsLinesInOrder) {
  TurnLoop loop = make();
  loop.handle_notification("turn/started", Json{{"turn", {{"id", "U"}}}});
  // Sent twice in this test, to show that the list of methods written at completion names it once.
  loop.handle_notification("item/started", Json::object());
  loop.handle_notification("thread/tokenUsage/updated", Json{{"tokenUsage", {{"last", {{"inputTokens", 1}}}}}});
  // The text arrives complete, without any delta before it, so the stream figures at the end must
  // be zero and null. Two of its fields are null on purpose.
  loop.handle_notification("item/completed",
                           Json{{"item", {{"type", "agentMessage"}, {"id", "m1"},
                                          {"text", R"({"final_response":"Done.","commit_subject":"feat: x","commit_body":null,"ai_label":"L","thread_title":null})"}}}});
  loop.handle_notification("item/started", Json::object());
  take();
  // The turn's completion yields the exit code: 0 here, and 1 for the interrupted turns in the
  // next test.
  auto code = loop.handle_notification("turn/completed", Json{{"turn", {{"id", "U"}, {"status", "completed"}}}});
  ASSERT_EQ(code, 0);
  auto lines = take();
  ASSERT_EQ(lines.size(), 4u);
  // The structured fields come first, and the null commit body and thread title are left out
  // instead of being written as null.
  EXPECT_EQ(lines[0], (Json{{"meta", {{"ai_label", "L"}, {"commit_subject", "feat: x"}}}, {"type", "provider_meta"}}));
  EXPECT_EQ(lines[1]["name"], "turn_completed");
  EXPECT_EQ(lines[1]["details"], (Json{{"provider_turn_id", "U"}, {"status", "completed"}}));
  // The methods are sorted and free of duplicates, not in order of arrival, and include the
  // completion notification itself.
  EXPECT_EQ(lines[2]["meta"]["provider_notification_methods"],
            (Json{"item/completed", "item/started", "thread/tokenUsage/updated", "turn/completed", "turn/started"}));
  EXPECT_EQ(lines[2]["meta"]["provider_stream"], (Json{{"delta_count", 0}, {"first_delta_ts", nullptr}}));
  // The exact count makes a member that is added or dropped fail here, even though just two of
  // them are compared by value.
  EXPECT_EQ(lines[2]["meta"].size(), 9u);
  // The result carries the value of final_response, not the JSON text of the message.
  EXPECT_EQ(lines[3]["final_content"], "Done.");
  EXPECT_EQ(lines[3]["provider_stop_reason"], "end_turn");
  EXPECT_EQ(lines[3]["provider_item_id"], "m1");
  EXPECT_EQ(lines[3]["usage"]["input_tokens"], 1);
}

TEST_F(TurnLoopTest, CompletionStatuses) {
  struct Case {
    const char* what;
    Json params;
    std::optional<std::string> error;
    const char* status;
    const char* final_content;
    int code;
  } cases[] = {
      {"no turn member", Json::object(), std::nullopt, "completed", "streamed", 0},
      {"interrupted with an error", Json{{"turn", {{"status", "interrupted"}}}}, "quota gone", "interrupted", "quota gone", 1},
      {"interrupted without one", Json{{"turn", {{"status", "interrupted"}}}}, std::nullopt, "interrupted", "streamed", 1},
  };
  for (const auto& c : cases) {
    // The cases share the fixture's state, so it is cleared first. It must happen before make(),
    // which writes the thread id into it, and before the content is set.
    state_ = TurnState();
    TurnLoop loop = make();
    state_.set_final_content("streamed");
    // The first notification of a loop writes a trace line of its own. Sending one here lets
    // take() discard that line, so it does not add to the three counted below.
    loop.handle_notification("thread/started", Json::object());
    if (c.error) loop.handle_notification("error", Json{{"message", *c.error}});
    take();
    // A payload without a turn counts as completed. An interrupted turn gives 1 whether or not an
    // error came before it.
    auto code = loop.handle_notification("turn/completed", c.params);
    EXPECT_EQ(code, c.code) << c.what;
    auto lines = take();
    ASSERT_EQ(lines.size(), 3u) << c.what << ": no structured meta without structured fields";
    EXPECT_EQ(lines[2]["provider_status"], c.status) << c.what;
    EXPECT_EQ(lines[2]["provider_stop_reason"], c.code == 0 ? "end_turn" : "error") << c.what;
    // A reported error replaces the streamed text as the final content, as with quota gone; an
    // interrupted turn without one keeps what was streamed.
    EXPECT_EQ(lines[2]["final_content"], c.final_content) << c.what;
  }
}

TEST_F(TurnLoopTest, FinalResponseOfTheLastMessageIsReadAtCompletion) {
  TurnLoop loop = make();
  // Streamed under an unknown id and never completed: completion reads the accumulated text.
  loop.handle_notification("item/agentMessage/delta", delta(R"({"final_response":"  All done. ","thread_title":"T1"})", nullptr));
  take();
  ASSERT_EQ(loop.handle_notification("turn/completed", Json::object()), 0);
  auto lines = take();
  // Four lines instead of the three of a plain answer, because the accumulated text parses as a
  // structured answer with a thread title.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0]["meta"], (Json{{"thread_title", "T1"}}));
  // The spaces around the response are trimmed when it is read at completion.
  EXPECT_EQ(lines[3]["final_content"], "All done.");
}

}  // namespace
