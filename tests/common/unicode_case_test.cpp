#include "common/unicode_case.h"

#include <gtest/gtest.h>

namespace {

TEST(UnicodeCase, LowerCasesEveryCharacterOneForOne) {
  using common::unicode_case::to_lower;
  EXPECT_EQ(to_lower("My Skill-2"), "my skill-2");
  EXPECT_EQ(to_lower("\u00c9CRIRE \u00e9crire"), "\u00e9crire \u00e9crire");
  EXPECT_EQ(to_lower("\u0130stanbul"), "istanbul");      // simple mapping: no combining dot added
  EXPECT_EQ(to_lower("\u03a3\u039f\u03a6\u0399\u0391"), "\u03c3\u03bf\u03c6\u03b9\u03b1");  // no final-sigma rule
  EXPECT_EQ(to_lower("\U00010400"), "\U00010428");       // outside the basic plane
  EXPECT_EQ(to_lower("a\xffZ"), "a\uFFFDz");              // invalid UTF-8 reads as U+FFFD
  EXPECT_EQ(to_lower(""), "");
}

}  // namespace
