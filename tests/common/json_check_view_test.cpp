// The check of JSON text reads it through a view that leaves out most of its long strings and
// white space: it must accept and refuse exactly as the parse of the whole text does, with the
// same error texts (places included), while the parser never holds more than a few KiB of any
// string or white space.
#include "common/json_check_view.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/json_scan.h"

namespace {

// The bytes the parser reads through the view of text.
size_t view_length(std::string_view text) {
  const common::JsonCheckView view(text);
  return static_cast<size_t>(std::distance(view.begin(), view.end()));
}

// Whatever a long string holds (words, characters of several bytes, escapes, surrogate pairs) and
// long white space between values, the parser reads a few KiB of each, and the text still checks.
TEST(JsonCheckView, LeavesOutAllButTheStartOfLongStringsAndWhiteSpace) {
  constexpr size_t kLong = size_t{4} << 20;
  const struct {
    const char* what;
    std::string piece;
  } contents[] = {
      {"one run", "x"},
      {"words", "lorem ipsum "},
      {"several bytes", "\u00e9\u4e2d\U0001F600 "},
      {"escapes", "\\n\\t\\\"\\\\\\/\\u00e9\\ud83d\\ude00 "},
      {"spaces", " "},
  };
  for (const auto& c : contents) {
    std::string text = "{\"a\":\"";
    while (text.size() < kLong) text += c.piece;
    text += "\",\"b\":[1,2]}";
    EXPECT_LT(view_length(text), 64u << 10) << c.what;
    EXPECT_TRUE(common::check_json_text(text)) << c.what;
  }
  for (const std::string space : {" ", "\t", "\r", " \t\r"}) {
    std::string text = "[1,";
    while (text.size() < kLong) text += space;
    text += "2]";
    EXPECT_LT(view_length(text), 64u << 10);
    EXPECT_TRUE(common::check_json_text(text));
  }
}

// 2^1024 - 2^970, half an ulp above the largest double: a number at or above it overflows.
const std::string kHalfPastMax =
    "179769313486231580793728971405303415079934132710037826936173778980444968292764750946649017977587207096330286416"
    "692887910946555547851940402630657488671505820681908902000708383676273854845817711531764475730270069855571366959"
    "622842914819860834936475292719074168444365510704342711559699508093042880177904174497792";

// Long numbers of every shape, valid (finite, or too large for a double: refused as an overflow)
// and breaking off where the lexer stops: the check accepts and refuses as the parse does, with
// the same error (its place included), while the parser reads a few hundred bytes of each.
TEST(JsonCheckView, LongNumbersOfEveryShapeAreReadInPart) {
  constexpr size_t kLong = size_t{64} << 10;
  const std::string zeros(kLong, '0'), ones(kLong, '1'), nines(kLong, '9');
  const std::string size = std::to_string(kLong);
  std::string below_half = kHalfPastMax;
  below_half.back() = '1';
  const struct {
    const char* what;
    std::string number;
    bool overflows;
  } numbers[] = {
      {"small fraction", "0." + zeros + "1", false},
      {"long fraction", "-1." + ones, false},
      {"digits alone, overflowing", ones, true},
      {"negative digits, overflowing", "-" + nines, true},
      {"digits brought back by the exponent", "1" + zeros + "e-" + size, false},
      {"digits just kept past the largest double", "1" + zeros + "e-" + std::to_string(kLong - 320), true},
      {"fraction lifted past the largest double", "0." + zeros + "1e" + std::to_string(kLong + 400), true},
      {"fraction lifted below it", "0." + zeros + "1e" + std::to_string(kLong + 300), false},
      {"long exponent with leading zeros", "1e-" + zeros + "5", false},
      {"long positive exponent with leading zeros", "1e+" + zeros + "400", true},
      {"long negative exponent", "1E-" + nines, false},
      {"long positive exponent", "1E" + nines, true},
      {"zero with a long exponent", "0.0e" + nines, false},
      {"exactly half past the largest double", kHalfPastMax + "." + zeros, true},
      {"just below it", below_half + "." + nines, false},
      {"just below it, read through the fraction", "0." + zeros + below_half + nines + "e" + std::to_string(kLong + 309),
       false},
      {"half past it, read through the fraction", "0." + zeros + kHalfPastMax + "e" + std::to_string(kLong + 309), true},
      {"exponent without digits", "0." + zeros + "e", false},
      {"exponent sign without digits", "-" + ones + "e+", false},
      {"digits then a point", ones + ".", false},
      {"digits then a point and an exponent", ones + ".e5", false},
      {"fraction then a letter", "1." + ones + "x", false},
      {"a minus and no digit after a long number", "0." + zeros + "1,-", false},
  };
  for (const auto& n : numbers) {
    for (const std::string& text : {"[" + n.number + "]", "{\"a\":" + n.number + ",\"b\":[1,2]}", n.number}) {
      const auto parsed = common::parse_json(text);
      const auto checked = common::check_json_text(text);
      ASSERT_EQ(bool(checked), bool(parsed)) << n.what << ": " << (parsed ? checked.error() : parsed.error());
      if (!parsed) {
        EXPECT_EQ(checked.error(), parsed.error()) << n.what;
      }
      if (n.overflows) {
        ASSERT_FALSE(parsed) << n.what;
        EXPECT_NE(parsed.error().find("number overflow"), std::string::npos) << n.what;
      }
      EXPECT_LT(view_length(text), size_t{4} << 10) << n.what;
    }
  }
}

// Text made of random pieces: values of every kind, strings long and short holding every kind of
// character, white space of every kind (line feeds included) between tokens.
class TextMaker {
 public:
  explicit TextMaker(uint32_t seed) : random_(seed) {}

  std::string value(int depth = 0) {
    switch (depth > 3 ? pick(4) : pick(6)) {
      case 0: return string();
      case 1: return std::to_string(pick(100000)) + (pick(2) ? ".5e3" : "");
      case 2: return pick(2) ? "true" : "null";
      case 3: return string();
      case 4: {
        std::string out = "[" + space();
        for (size_t i = 0, n = pick(4); i < n; ++i) out += (i ? "," + space() : "") + value(depth + 1) + space();
        return out + "]";
      }
      default: {
        std::string out = "{" + space();
        for (size_t i = 0, n = pick(4); i < n; ++i)
          out += (i ? "," + space() : "") + string() + space() + ":" + space() + value(depth + 1) + space();
        return out + "}";
      }
    }
  }

  // An object of a few members, as a request line is.
  std::string document() {
    std::string out = space() + "{" + space();
    for (size_t i = 0, n = 1 + pick(6); i < n; ++i)
      out += (i ? "," + space() : "") + string() + space() + ":" + space() + value(1) + space();
    return out + "}" + space();
  }

  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random_); }

 private:
  std::string string() {
    static const std::vector<std::string> kPieces = {"x", "word", " ", "  ", "\u00e9", "\u4e2d", "\U0001F600", "\\n",
                                                     "\\\"", "\\\\", "\\/", "\\u00e9", "\\u0000", "\\ud83d\\ude00", "\x7f"};
    std::string out = "\"";
    const size_t pieces = pick(4) == 0 ? pick(6000) : pick(8);
    const bool one_run = pick(3) == 0;  // a long run without white space
    for (size_t i = 0; i < pieces; ++i) out += one_run ? kPieces[pick(2)] : kPieces[pick(kPieces.size())];
    return out + "\"";
  }
  std::string space() {
    static const char kSpace[] = {' ', ' ', '\t', '\r', '\n'};
    const size_t n = pick(6) == 0 ? pick(6000) : pick(3);
    std::string out;
    for (size_t i = 0; i < n; ++i) out += kSpace[pick(pick(8) == 0 ? 5 : 4)];
    return out;
  }

  std::mt19937 random_;
};

// A fault put into text at place: one of those the parser names, in a string or between values.
std::string with_fault(std::string text, size_t place, size_t kind) {
  static const std::vector<std::string> kFaults = {
      "\x01", "\n", "\xff", "\xe4\xb8", "\xed\xa0\x80", "\\udc00", "\\ud800x", "\\ud800\\u0041", "\\q", "\\u12g4",
      "x", ",", "\"", "}", "]", ":", "1.5e", "-", "tru", "\\",
  };
  if (kind == kFaults.size()) return text.substr(0, place);  // cut short
  return text.insert(place, kFaults[kind % kFaults.size()]);
}

// The check gives what the parse of the whole text gives, for valid text and for a fault of every
// kind anywhere, after long strings and white space that the view reads only part of.
TEST(JsonCheckView, TheCheckAcceptsAndRefusesAsTheParseDoesWithTheSameErrors) {
  TextMaker maker(20261217);
  size_t refused = 0, read_in_part = 0;
  for (int round = 0; round < 300; ++round) {
    std::string text = maker.document();
    if (view_length(text) < text.size()) ++read_in_part;
    if (round % 4 != 0) text = with_fault(std::move(text), maker.pick(text.size() + 1), maker.pick(21));
    const auto parsed = common::parse_json(text);
    const auto checked = common::check_json_text(text);
    ASSERT_EQ(bool(checked), bool(parsed)) << "round " << round << ": " << (parsed ? checked.error() : parsed.error());
    if (!parsed) {
      ++refused;
      ASSERT_EQ(checked.error(), parsed.error()) << "round " << round;
    }
  }
  // The rounds hold what they are for: refusals, and texts the view reads only part of.
  EXPECT_GT(refused, 150u);
  EXPECT_GT(read_in_part, 150u);
}

}  // namespace
