/*
 * Pins how text is cut before it goes into a message: a single value at 200 characters, a whole
 * message at kMaxMessageChars, with an ellipsis marking each cut.
 */
#include "common/quote.h"

#include <gtest/gtest.h>

namespace {

const std::string kEllipsis = "\u2026";

TEST(MessageValues, ALongValueKeepsItsBeginningOnWholeCharacters) {
  const std::string euro = "\xE2\x82\xAC";
  struct Case {
    const char* name;
    std::string given, cut;
  } cases[] = {
      {"short", "abc", "abc"},
      {"exactly the bound", std::string(200, 'a'), std::string(200, 'a')},
      {"one past", std::string(201, 'a'), std::string(200, 'a') + kEllipsis},
      {"characters, not bytes", std::string(199, 'a') + euro + euro, std::string(199, 'a') + euro + kEllipsis},
  };
  for (const auto& c : cases) EXPECT_EQ(common::cut_for_message(c.given), c.cut) << c.name;
  // The ellipsis follows the closing quote, so it cannot be taken for part of the value.
  EXPECT_EQ(common::quote_for_message(std::string(300, 'q')), "\"" + std::string(200, 'q') + "\"" + kEllipsis);
  EXPECT_EQ(common::quote_for_message("a\nb"), "\"a\\nb\"");
}

TEST(MessageValues, AMessageIsShortWhateverItQuotes) {
  const std::string id(10 << 20, 'x');
  EXPECT_EQ(common::shorten_message("Agent node " + id + " was not found."),
            "Agent node " + std::string(200, 'x') + kEllipsis + " was not found.");
  // Words of ordinary length stay; a message of many of them is cut as a whole.
  EXPECT_EQ(common::shorten_message("a short message"), "a short message");
  // No word here is long enough to be cut by itself, so only the bound on the whole message
  // applies. The text is ASCII, which lets substr count bytes as characters.
  std::string words;
  for (int i = 0; i < 5000; ++i) words += "word ";
  const std::string shortened = common::shorten_message(words);
  EXPECT_EQ(shortened, words.substr(0, common::kMaxMessageChars) + kEllipsis);
}

}  // namespace
