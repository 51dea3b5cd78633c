// The structured final result: its schema, reading a message, the short fields, the commit body
// and merging, over the cases where a careless reading goes wrong.
#include "codex_adapter/structured_result.h"

#include <gtest/gtest.h>

namespace {

using codex_adapter::StructuredOutput;
using common::Json;

// Each of the five fields is required, yet four of them accept null: a message has to name every
// field and uses null where it has nothing to say. Other keys are ruled out.
TEST(StructuredResult, SchemaIsExact) {
  const Json schema = codex_adapter::final_result_schema();
  EXPECT_EQ(schema["additionalProperties"], false);
  EXPECT_EQ(schema["type"], "object");
  EXPECT_EQ(schema["required"], (Json{"final_response", "commit_subject", "commit_body", "ai_label", "thread_title"}));
  // The type and one further key; a third would fail here.
  EXPECT_EQ(schema["properties"]["final_response"].size(), 2u);
  EXPECT_EQ(schema["properties"]["final_response"]["type"], "string");
  for (const char* key : {"commit_subject", "commit_body", "ai_label", "thread_title"}) {
    // The elements are objects, not pairs that begin with a string, so this initializer makes an
    // array of two alternatives instead of one object.
    EXPECT_EQ(schema["properties"][key]["anyOf"], (Json{{{"type", "string"}}, {{"type", "null"}}})) << key;
    EXPECT_EQ(schema["properties"][key].size(), 2u) << key;
  }
  EXPECT_TRUE(schema["properties"]["ai_label"]["description"].get<std::string>().ends_with("at a glance."));
  // The first 40 characters pin the compact form, without spaces, and the key order, with
  // additionalProperties ahead of properties.
  EXPECT_EQ(common::to_compact(schema).substr(0, 40), R"({"additionalProperties":false,"propertie)");
}

TEST(StructuredResult, ReadsOnlyAWholeJsonObject) {
  const std::string object =
      R"({"final_response":"  Done. ","commit_subject":"feat: x","commit_body":"Why.","ai_label":"Label","thread_title":"Title"})";
  // Whitespace is dropped both around the object and inside the field: "  Done. " is read as
  // "Done.".
  EXPECT_EQ(codex_adapter::structured_output_from_text("\n " + object + "\n"),
            (StructuredOutput{"Done.", "feat: x", "Why.", "Label", "Title"}));
  // An object inside a code fence or after some prose is not dug out; the result is empty, just as
  // for an array or plain text, and no error is raised.
  for (const std::string& text : {"```json\n" + object + "\n```", "Here it is: " + object, std::string("[1]"), std::string("plain")})
    EXPECT_EQ(codex_adapter::structured_output_from_text(text), StructuredOutput{}) << text;
  // A blank string and a value of the wrong type both count as absent.
  EXPECT_EQ(codex_adapter::structured_output_from_text(R"({"final_response":"   ","commit_subject":5})"), StructuredOutput{});
}

TEST(StructuredResult, ShortFields) {
  struct Case {
    Json value;
    size_t max;
    std::optional<std::string> expected;
  } cases[] = {
      {"feat: add\n  the\tthing\r", 72, "feat: add the thing"},
      {" \n\t ", 72, std::nullopt},
      {5, 72, std::nullopt},
      {std::string(100, 'a'), 72, std::string(72, 'a')},
      {std::string(71, 'a') + " b", 72, std::string(71, 'a') + " "},  // the cut keeps its space
      {"äöü ✓", 4, "äöü "},                                            // characters, not bytes
  };
  // Whitespace is collapsed and trimmed before the cut, so the cut can leave a space at the end:
  // 71 letters and " b" are 73 characters, and the first 72 end in the space. "äöü ✓" has five
  // characters, and a limit of 4 drops only the last.
  for (const auto& c : cases) EXPECT_EQ(codex_adapter::normalize_short_field(&c.value, c.max), c.expected) << c.value;
  // A null pointer stands for a field that is not there and gives the same result as a blank one.
  EXPECT_EQ(codex_adapter::normalize_short_field(nullptr, 72), std::nullopt);
}

TEST(StructuredResult, CommitBodies) {
  struct Case {
    std::string body;
    std::optional<std::string> expected;
  } cases[] = {
      {"First para.\n\n```cpp\nint x;\n```\n\nSecond para.", "First para.\n\nSecond para."},
      {"One paragraph\n   wrapped over\nthree lines.", "One paragraph wrapped over three lines."},
      {"Kept.\r\n\r\nAlso kept.\r\n", "Kept.\n\nAlso kept."},
      {"Before.\n  ```\nnever closed\n\nmore", "Before."},
      {"```\nonly code\n```", std::nullopt},
      {"   \n\n  ", std::nullopt},
  };
  // Lines within a paragraph join with one space, while blank lines still separate paragraphs. A
  // fence may be indented, and one that is never closed takes everything after it, here "more" as
  // well. A body with nothing left becomes nullopt, not an empty string.
  for (const auto& c : cases) EXPECT_EQ(codex_adapter::clean_commit_body(c.body), c.expected) << c.body;
  // The 1,200th character is a space whether or not the two spaces are joined first, so the cut
  // keeps no y and the trim leaves 1,199 characters.
  auto long_body = codex_adapter::clean_commit_body(std::string(1199, 'x') + "  " + std::string(800, 'y'));
  ASSERT_TRUE(long_body);
  EXPECT_EQ(*long_body, std::string(1199, 'x')) << "cut to 1,200 characters, then trimmed";
}

TEST(StructuredResult, MergingKeepsWhatALaterMessageLeavesOut) {
  StructuredOutput target{"answer", "feat: a", "Body.", "Label", "Title"};
  // An explicit null counts as left out, just like a missing key: commit_subject stays "feat: a",
  // and only thread_title is replaced.
  codex_adapter::merge_structured_output(target, codex_adapter::structured_output_from_text(
                                                     R"({"thread_title":"New title","commit_subject":null})"));
  EXPECT_EQ(target, (StructuredOutput{"answer", "feat: a", "Body.", "Label", "New title"}));
}

}  // namespace
