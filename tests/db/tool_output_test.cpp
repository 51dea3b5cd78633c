/*
 * Checks the limit on stored tool output. Text longer than kBound bytes is cut to a head, kMarker
 * and a tail, with neither cut splitting a UTF-8 character. Joining two pieces must give the same
 * result as bounding the whole, and appending a streamed delta must also recognise repeats and
 * text that was already cut. The sanitizing functions apply the limit inside a JSON value or its
 * serialized text, touching only fields that hold tool output.
 */
#include "db/payload/tool_output.h"

#include "common/utf8.h"

#include <gtest/gtest.h>

#include <string>

using namespace tool_output;
using common::Json;

namespace {

const std::string kEuro = "\xE2\x82\xAC";  // three bytes

// Text of `size` bytes: a repeating alphabet so that head and tail are recognisable.
std::string ascii(size_t size, char first = 'a') {
  std::string s(size, ' ');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(first + i % 26);
  return s;
}

std::string expected_cut(const std::string& text, size_t head_end, size_t tail_begin) {
  return text.substr(0, head_end) + std::string(kMarker) + text.substr(tail_begin);
}

}  // namespace

TEST(BoundToolOutput, CutsAtTheBudgetsWithoutSplittingCharacters) {
  // A three-byte character straddling the head's end (bytes 131049..131051) and one straddling the
  // tail's start.
  std::string straddling = ascii(131'049) + kEuro + ascii(200'000);
  size_t tail_start = straddling.size() - kTailBudget;
  // Swapping three one-byte letters for one three-byte character keeps the size, so tail_start
  // stays valid. The character covers tail_start - 1 to tail_start + 1, so the first whole
  // character of the tail begins at tail_start + 2; the head likewise stops at 131,049, before its
  // own straddling character.
  straddling.replace(tail_start - 1, 3, kEuro);

  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  std::string at_bound = ascii(kBound);
  std::string over = ascii(kBound + 1);
  std::string multi_byte_everywhere;
  while (multi_byte_everywhere.size() < 400'000) multi_byte_everywhere += "x" + kEuro + "\xF0\x9F\x98\x80";
  Case cases[] = {
      {"empty", "", ""},
      {"exactly the bound", at_bound, at_bound},
      {"one byte over", over, expected_cut(over, kHeadBudget, over.size() - kTailBudget)},
      {"characters at both cuts", straddling, expected_cut(straddling, 131'049, tail_start + 2)},
  };
  for (const auto& c : cases) {
    std::string bounded = bound_tool_output(c.text);
    EXPECT_EQ(bounded, c.expected) << c.name;
    EXPECT_LE(bounded.size(), kBound) << c.name;
    EXPECT_EQ(bound_tool_output(bounded), bounded) << c.name << ": bounding twice changes nothing";
  }
  // Only size and validity are checked, since the exact cuts depend on where the budgets fall in
  // the 8-byte pattern (1 + 3 + 4).
  std::string bounded = bound_tool_output(multi_byte_everywhere);
  EXPECT_LE(bounded.size(), kBound);
  EXPECT_TRUE(common::utf8::is_valid(bounded));
}

TEST(BoundToolOutput, ConcatenationMatchesBoundingTheJoinedText) {
  // Split points on both sides of both budgets and inside multi-byte characters.
  std::string whole;
  while (whole.size() < 300'000) whole += "ab" + kEuro + "\xF0\x9F\x98\x80";
  // The pattern is 9 bytes long, so 150,000 lies 6 bytes into a repeat, inside the four-byte
  // character at offsets 5 to 8. Neither piece is then valid UTF-8 alone, and character boundaries
  // can be judged only across the join.
  for (size_t split : {size_t{0}, size_t{1}, size_t{131'049}, size_t{131'050}, size_t{131'051}, size_t{150'000},
                       whole.size() - kTailBudget - 1, whole.size() - kTailBudget, whole.size() - 1, whole.size()}) {
    EXPECT_EQ(truncate_concatenated_head_tail(whole.substr(0, split), whole.substr(split)), bound_tool_output(whole))
        << "split at " << split;
  }
}

TEST(AppendBoundedToolOutput, FollowsTheStreamRules) {
  std::string truncated = bound_tool_output(ascii(kBound + 10));
  ASSERT_EQ(truncated.size(), kBound);
  // Holds the marker but stays below the bound: the marker alone must not make a text count as
  // truncated.
  std::string small_with_marker = ascii(500) + std::string(kMarker) + ascii(457);
  std::string big = ascii(200'000, 'A');
  std::string big_delta = ascii(100'000, 'a');
  std::string combined = big + big_delta;

  struct Case {
    const char* name;
    std::string existing;
    std::string delta;
    std::string expected;
  };
  // A delta that begins with the stored text replaces it, and one that repeats its end or start
  // adds nothing. Holding the stored text elsewhere is not enough: xabx has ab in the middle, so
  // it is appended to give abxabx.
  Case cases[] = {
      {"empty delta bounds the stored text", ascii(kBound + 1), "", bound_tool_output(ascii(kBound + 1))},
      {"empty stored text bounds the delta", "", ascii(kBound + 1), bound_tool_output(ascii(kBound + 1))},
      {"already truncated takes no more", truncated, ascii(500'000), truncated},
      {"short text holding the marker still grows", small_with_marker, "tail", small_with_marker + "tail"},
      {"cumulative snapshot replaces", "hello", "hello world", "hello world"},
      {"repeated end is dropped", "hello world", "world", "hello world"},
      {"repeated start is dropped", "hello world", "hello", "hello world"},
      {"new piece is appended", "hello", " world", "hello world"},
      {"longer piece is appended", "ab", "xabx", "abxabx"},
      {"long sum keeps stored head and combined tail", big, big_delta,
       expected_cut(combined, kHeadBudget, combined.size() - kTailBudget)},
  };
  for (const auto& c : cases) EXPECT_EQ(append_bounded_tool_output(c.existing, c.delta), c.expected) << c.name;
}

TEST(SanitizeToolOutputFields, BoundsOnlyToolOutputFields) {
  std::string long_text = ascii(300'000);
  std::string bounded = bound_tool_output(long_text);
  struct Case {
    const char* name;
    Json value;
    Json expected;
    bool changed;
  };
  // Some keys count only beside the right type: delta with tool_output_delta, content with
  // tool_result. The toolOutput and aggregatedOutput spellings need no type beside them.
  Case cases[] = {
      {"tool output delta", {{"type", "tool_output_delta"}, {"delta", long_text}},
       {{"type", "tool_output_delta"}, {"delta", bounded}}, true},
      {"message delta is left alone", {{"type", "message_delta"}, {"delta", long_text}},
       {{"type", "message_delta"}, {"delta", long_text}}, false},
      {"tool result content and output", {{"type", "tool_result"}, {"content", long_text}, {"output", long_text}},
       {{"type", "tool_result"}, {"content", bounded}, {"output", bounded}}, true},
      {"content elsewhere is left alone", {{"type", "message"}, {"content", long_text}},
       {{"type", "message"}, {"content", long_text}}, false},
      {"every spelling at any depth",
       {{"items", Json::array({{{"providerItem", {{"aggregatedOutput", long_text}}}}, {{"tool_output", long_text}}})},
        {"aggregated_output", long_text}},
       {{"items", Json::array({{{"providerItem", {{"aggregatedOutput", bounded}}}}, {{"tool_output", bounded}}})},
        {"aggregated_output", bounded}},
       true},
      {"non-string under a tool-output key is searched",
       {{"toolOutput", {{"type", "tool_result"}, {"content", long_text}}}},
       {{"toolOutput", {{"type", "tool_result"}, {"content", bounded}}}}, true},
      {"short output unchanged", {{"toolOutput", "ok"}}, {{"toolOutput", "ok"}}, false},
      {"scalar", 5, 5, false},
  };
  for (auto& c : cases) {
    // The call edits c.value in place, so it has to come before the comparison below; a field
    // already within the bound reports false.
    EXPECT_EQ(sanitize_tool_output_fields(c.value), c.changed) << c.name;
    EXPECT_EQ(c.value, c.expected) << c.name;
  }
}

TEST(SanitizeSerializedToolOutputs, ReserializesOnlyWhatChanged) {
  std::string long_text = ascii(300'000);
  std::string with_tool_output = R"({"type":"tool_result","toolOutput":")" + long_text + R"(","z":1})";
  EXPECT_EQ(sanitize_serialized_tool_outputs(with_tool_output),
            common::to_compact(Json{{"type", "tool_result"}, {"toolOutput", bound_tool_output(long_text)}, {"z", 1}}));

  // Unchanged texts come back byte for byte, white space and key order included.
  const std::string unchanged[] = {
      R"({"zeta": 1, "message":")" + long_text + R"("})",
      R"({"toolOutput":"short",   "b":  [1, 2]})",
      R"({"toolOutput":"not json)",
      R"({"type": "tool_output_delta","delta":")" + long_text + R"("})",  // fails the compact-form screen
  };
  // Reserializing would lose the spacing, so equality shows that the input itself came back. The
  // reasons differ: a long text under message is no tool output, short is within the bound, and
  // the third text does not parse.
  for (const auto& text : unchanged) EXPECT_EQ(sanitize_serialized_tool_outputs(text), text);

  // Like the last unchanged text, but with no space after the colon of type, so it passes the
  // screen and is shortened.
  std::string delta_event = R"({"delta":")" + long_text + R"(","type":"tool_output_delta"})";
  EXPECT_LT(sanitize_serialized_tool_outputs(delta_event).size(), delta_event.size());
}
