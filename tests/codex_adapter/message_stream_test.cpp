// Reading the final response out of an agent message while it is still being written: a table of
// the cases, and the incremental reader checked against a plain whole-text reading of every prefix
// (the JSON parser as judge), however the text is cut into deltas.
#include "codex_adapter/message_stream.h"

#include <gtest/gtest.h>

#include <random>

#include "common/json.h"

namespace {

using codex_adapter::AgentMessageStream;
using codex_adapter::extract_final_response;

// The reading done plainly on the whole text, every time.
std::optional<std::string> reference_reading(std::string_view text) {
  size_t key = text.find("\"final_response\"");
  if (key == std::string_view::npos) return std::nullopt;
  size_t colon = text.find(':', key + 16);
  if (colon == std::string_view::npos) return std::nullopt;
  size_t open = colon + 1;
  while (open < text.size() && (text[open] == ' ' || text[open] == '\n' || text[open] == '\t')) ++open;
  if (open >= text.size() || text[open] != '"') return std::nullopt;
  std::string body;
  bool escaped = false;
  for (size_t i = open + 1; i < text.size(); ++i) {
    if (!escaped && text[i] == '"') break;
    escaped = !escaped && text[i] == '\\';
    body.push_back(text[i]);
  }
  size_t last = body.rfind('\\');
  if (last != std::string::npos && (last + 1 == body.size() || (body[last + 1] == 'u' && body.size() - last < 6)))
    body.resize(last);
  try {
    return common::Json::parse("\"" + body + "\"").get<std::string>();
  } catch (const common::Json::exception&) {
    std::string out;
    for (size_t i = 0; i < body.size(); ++i) {
      if (body[i] == '\\' && i + 1 < body.size() && (body[i + 1] == 'n' || body[i + 1] == '"')) {
        out.push_back(body[i + 1] == 'n' ? '\n' : '"');
        ++i;
      } else {
        out.push_back(body[i]);
      }
    }
    return out;
  }
}

TEST(MessageStream, ReadsTheValueOfAnUnfinishedAnswer) {
  struct Case {
    std::string text;
    std::optional<std::string> expected;
  } cases[] = {
      {R"({"commit_subject":"x")", std::nullopt},
      {R"({"final_resp)", std::nullopt},
      {R"({"final_response")", std::nullopt},
      {R"({"final_response": )", std::nullopt},
      {R"({"final_response": null, "x": "y"})", std::nullopt},
      {R"({"final_response": ")", ""},
      {R"({"final_response":"Hel)", "Hel"},
      {R"({"final_response":"Hello","ai_label":"L"})", "Hello"},
      {R"({"final_response":"a\"b\nc\)", "a\"b\nc"},       // a trailing backslash is clipped
      {R"({"final_response":"c\\)", "c\\"},                 // so is the second half of an escaped one
      {R"({"final_response":"caf\u00)", "caf"},            // a \u escape still being written
      {R"({"final_response":"caf\u00e9!)", "café!"},
      {R"({"final_response":"\ud83d\ude00")", "😀"},
      {R"({"final_response":"\ud83d)", "\\ud83d"},         // half a pair does not decode (yet)
      {R"({"final_response":"bad \x escape \n")", "bad \\x escape \n"},
      {"{\"final_response\":\"raw\tcontrol \\\"q\\\"\"", "raw\tcontrol \"q\""},
      {R"(prose "final_response" first, then {"x": 1, "y": "z"})", std::nullopt},  // the first key and colon decide
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_final_response(c.text), c.expected) << c.text;
    EXPECT_EQ(reference_reading(c.text), c.expected) << "reference: " << c.text;
  }
}

TEST(MessageStream, IncrementalReadingMatchesTheWholeTextReadingAtEveryDelta) {
  const std::vector<std::string> texts = {
      R"({"final_response":"Wrote \"agent.txt\" with a \\ and \u2713 and \ud83d\ude00.\nDone.","commit_subject":"feat: x"})",
      R"({"commit_body":"final_response","final_response" :  "a\\\\b\\n\/\t end"})",
      R"({"final_response":"bad \q then \n more \u12G4 and \ud800x"})",
      "{\"final_response\":\"raw\nline then \\\" quote\"}",
      R"({"final_response":"\\\\\\"})",
  };
  std::mt19937 random(7);
  for (const auto& text : texts) {
    for (int round = 0; round < 40; ++round) {
      AgentMessageStream stream;
      std::string streamed_parts;
      std::optional<std::string> previous;
      for (size_t at = 0; at < text.size();) {
        size_t n = round == 0 ? 1 : 1 + random() % 6;
        n = std::min(n, text.size() - at);
        stream.append(std::string_view(text).substr(at, n));
        at += n;
        const std::string prefix = text.substr(0, at);
        const auto expected = reference_reading(prefix);
        auto part = stream.next_part();
        ASSERT_EQ(part.has_value(), expected.has_value()) << prefix;
        if (!expected) continue;
        // The part is what the reading adds to what was streamed, or the whole reading again.
        if (previous && expected->starts_with(*previous)) {
          EXPECT_EQ(*part, expected->substr(previous->size())) << prefix;
        } else if (!part->empty()) {
          EXPECT_EQ(*part, *expected) << prefix;
        }
        if (!part->empty()) previous = expected;
        EXPECT_EQ(stream.streamed(), previous.value_or("")) << prefix;
      }
    }
  }
}

TEST(MessageStream, AReadingThatStopsExtendingIsStreamedWhole) {
  AgentMessageStream stream;
  stream.append(R"({"final_response":"ab\ud83d)");
  EXPECT_EQ(stream.next_part(), "ab\\ud83d");
  stream.append(R"(\ude00 c)");
  EXPECT_EQ(stream.next_part(), "ab😀 c") << "no longer an extension: the whole text again";
  stream.append(" d");
  EXPECT_EQ(stream.next_part(), " d");
  EXPECT_EQ(stream.next_part(), "") << "nothing new";
  stream.reset_text(R"({"final_response":"ab😀 c d!"})");
  EXPECT_EQ(stream.next_part(), "!");
}

}  // namespace
