/*
 * Pins how UTF-8 text is decoded, measured, cut and trimmed. The tables spell non-ASCII characters
 * as raw bytes, so a case can also hold a sequence that encodes no character. Validity is checked
 * against lossy decoding, and the place of the first fault against the JSON parser's own error, so
 * a change to one side of either pair shows up as a disagreement.
 */
#include "common/utf8.h"

#include <gtest/gtest.h>

#include <optional>

#include "common/json.h"
#include "common/text_forms.h"

namespace {

namespace utf8 = common::utf8;
const std::string kReplacement = "\xEF\xBF\xBD";

TEST(Utf8, LossyDecodeReplacesEachMaximalInvalidSubpart) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string decoded;
  };
  const std::string r = kReplacement;
  // One replacement stands for the longest run that could still begin a character: E2 82 cut short
  // gives one, while ED A0 80 gives three, because A0 cannot follow ED and each byte then fails
  // alone. Literals are split after some escapes because a hex escape would otherwise swallow a
  // following letter such as b.
  const Case cases[] = {
      {"valid text unchanged", "a\xE2\x82\xAC\xF0\x9F\x98\x80", "a\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"stray byte", "a\xFF" "b", "a" + r + "b"},
      {"truncated sequence at the end", "a\xE2\x82", "a" + r},
      {"truncated sequence before ASCII", "\xE2\x82" "a", r + "a"},
      {"truncated four-byte sequence", "\xF0\x9F\x98", r},
      {"surrogate", "\xED\xA0\x80", r + r + r},
      {"overlong encoding", "\xC0\xAF", r + r},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"lone continuation bytes", "\x80\x80", r + r},
      {"NUL kept", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"stray byte after a run of ASCII", "abcdefghij\xFF" "klmnopqrstu", "abcdefghij" + r + "klmnopqrstu"},
      {"sequence across an eight-byte boundary", "abcdefg\xE2\x82\xAC" "abcdefgh", "abcdefg\xE2\x82\xAC" "abcdefgh"},
      {"truncated sequence after long ASCII", "abcdefghijklmnop\xE2\x82", "abcdefghijklmnop" + r},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8::decode_lossy(c.bytes), c.decoded) << c.name;
    // Text is valid exactly when lossy decoding leaves it unchanged, so the table needs no column
    // for validity.
    EXPECT_EQ(utf8::is_valid(c.bytes), c.bytes == c.decoded) << c.name;
  }
}

// Where reading stops at the first fault, as the JSON parser counts it: a reader of a file's text
// that judges its encoding first places the fault where the parser would have.
TEST(Utf8, TheFirstFaultEndsWhereTheParserStopsReading) {
  struct Case {
    const char* name;
    std::string bytes;
    // Number of bytes read up to and including the one that reveals the fault, or nullopt for
    // valid text. For E2 followed by x it is 2, since only the x shows that the sequence is
    // broken.
    std::optional<size_t> end;
  } cases[] = {
      {"valid text", "a\xE2\x82\xAC\xF0\x9F\x98\x80", std::nullopt},
      {"empty", "", std::nullopt},
      {"stray byte", "ab\xFF" "cd", 3},
      {"lone continuation byte", "\x80", 1},
      {"overlong lead", "\xC0\xAF", 1},
      {"beyond U+10FFFF", "\xF5\x80\x80\x80", 1},
      {"lead then ASCII", "\xE2x", 2},
      {"two bytes of three then ASCII", "\xE2\x82x", 3},
      {"surrogate", "\xED\xA0\x80", 2},
      {"ends inside a character", "abc\xF0\x9F\x98", 6},
      {"after a run of ASCII and a valid character", "abcdefghij\xE2\x82\xAC" "klmnop\xFF", 20},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8::invalid_end(c.bytes), c.end) << c.name;
    if (!c.end || *c.end == c.bytes.size()) continue;  // the parser reads on past the end of the text
    // The same bytes inside a JSON string: the parser names the same place.
    const std::string head = "{\"k\":\"";
    // The head is 6 bytes long, so a fault ending at byte 3 of the case is expected at column 9.
    // The colon in the searched text keeps column 9 from matching column 90.
    auto parsed = common::parse_json(head + c.bytes + "\"}");
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_NE(parsed.error().find("line 1, column " + std::to_string(head.size() + *c.end) + ":"), std::string::npos)
        << c.name << ": " << parsed.error();
  }
}

TEST(Utf8, BoundariesCountsAndTruncation) {
  const std::string text = "a\xE2\x82\xAC" "b";  // a, euro sign (3 bytes), b
  // Position 5 is the end of the text and counts as a boundary; 6 lies past it and does not.
  const bool boundary[] = {true, true, false, false, true, true, false};
  for (size_t pos = 0; pos < std::size(boundary); ++pos)
    EXPECT_EQ(utf8::is_char_boundary(text, pos), boundary[pos]) << pos;
  // From inside the euro sign, floor goes back to its first byte at 1 and ceil goes on to the b at
  // 4. A position past the end comes down to the length, 5.
  EXPECT_EQ(utf8::floor_char_boundary(text, 3), 1u);
  EXPECT_EQ(utf8::floor_char_boundary(text, 100), 5u);
  EXPECT_EQ(utf8::ceil_char_boundary(text, 2), 4u);
  EXPECT_EQ(utf8::char_count(text), 3u);
  EXPECT_EQ(utf8::truncate_chars(text, 0), "");
  EXPECT_EQ(utf8::truncate_chars(text, 2), "a\xE2\x82\xAC");
  EXPECT_EQ(utf8::truncate_chars(text, 3), text);
  EXPECT_EQ(utf8::truncate_chars(text, 10), text);
}

TEST(TextForms, TrimAsciiSpaceKeepsEveryOtherCharacter) {
  struct Case {
    const char* name;
    std::string text;
    std::string trimmed;
  };
  // The no-break space kept here is removed by utf8::trim, so the two functions cannot stand in
  // for each other.
  const Case cases[] = {
      {"every ASCII white space", " \t\r\n\v\fab c\n\f", "ab c"},
      {"no-break space is content", "\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},
      {"inner line breaks stay", "\na\nb\n", "a\nb"},
      {"only white space", " \t\n", ""},
      {"empty", "", ""},
      {"nothing to trim", "RWQ=", "RWQ="},
  };
  for (const auto& c : cases) EXPECT_EQ(common::trim_ascii_space(c.text), c.trimmed) << c.name;
}

TEST(Utf8, TrimRemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    const char* name;
    std::string text;
    std::string trimmed;
  };
  // Broken bytes count as content and protect the spaces behind them, as in the x, space, 80 case.
  // A lone E2 also begins the em space E2 80 83, so a trim must see the whole sequence before
  // removing it.
  const Case cases[] = {
      {"ASCII white space", " \t\r\n\v\fx y\n", "x y"},
      {"no-break and ideographic spaces", "\xC2\xA0\xE3\x80\x80x\xE2\x80\x83", "x"},
      {"next line and line separator", "\xC2\x85x\xE2\x80\xA8", "x"},
      {"zero width space is no white space", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
      {"Mongolian vowel separator is no white space", "\xE1\xA0\x8Ex", "\xE1\xA0\x8Ex"},
      {"only white space", " \xE3\x80\x80 ", ""},
      {"empty", "", ""},
      {"invalid bytes are kept", "\xE2 x \xF0", "\xE2 x \xF0"},
      {"invalid lead byte at the end", " x\xE2", "x\xE2"},
      {"lone continuation byte after a space", "x \x80", "x \x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8::trim(c.text), c.trimmed) << c.name;
  EXPECT_EQ(utf8::trim_start("  a "), "a ");
  EXPECT_EQ(utf8::trim_end("  a "), "  a");
}

}  // namespace
