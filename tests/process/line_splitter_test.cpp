/*
 * Checks how a byte stream is framed into lines, cut to a byte bound and decoded as UTF-8. Each
 * table row goes through a fresh splitter, whole and, unless it is long, again byte by byte. Both
 * ways must give the same lines, so the result can't depend on where reads end.
 */
#include "process/line_splitter.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using process_stream::LineLimits;
using process_stream::LineSplitter;
using process_stream::OverlongLine;

// Every line the splitter makes of input, the unterminated last one included, fed whole or one
// byte at a time.
std::vector<std::string> split(const std::string& input, const LineLimits& limits, bool byte_by_byte) {
  LineSplitter splitter(limits);
  std::vector<std::string> lines;
  auto emit = [&](std::string line) { lines.push_back(std::move(line)); };
  if (byte_by_byte) {
    // Each view covers one byte of a loop variable, so it holds only for that call. Carriage
    // returns and multi-byte characters arrive split from what follows them.
    for (char c : input) splitter.feed(std::string_view(&c, 1), emit);
  } else {
    splitter.feed(input, emit);
  }
  // The prefix tells an unterminated line from an ended one: a lone final "\r" gives
  // "(unterminated)" with no text, while input ending in a line feed adds nothing.
  if (auto last = splitter.finish()) lines.push_back("(unterminated)" + *last);
  return lines;
}

LineLimits bound(size_t max, OverlongLine policy, std::string marker = "~") {
  return LineLimits{max, policy, std::move(marker)};
}

TEST(LineSplitter, FramesBoundsAndDecodesLines) {
  const auto head_tail = OverlongLine::keep_head_and_tail;
  const auto cut = OverlongLine::cut;
  struct Row {
    const char* name;
    std::string input;
    LineLimits limits;
    std::vector<std::string> lines;
  } rows[] = {
      {"plain lines", "a\nb\n", LineLimits{}, {"a", "b"}},
      {"empty lines", "\n\n", LineLimits{}, {"", ""}},
      {"a carriage return before the line feed goes", "a\r\nb\r\n", LineLimits{}, {"a", "b"}},
      {"a carriage return elsewhere stays", "a\rb\n\r", LineLimits{}, {"a\rb", "(unterminated)"}},
      {"the last line needs no line feed", "a\nb", LineLimits{}, {"a", "(unterminated)b"}},
      {"invalid UTF-8 is replaced", "ok\xff\n", LineLimits{}, {"ok\xEF\xBF\xBD"}},
      {"exactly the bound is whole", "abcdefgh\nabcdefgh\r\n", bound(8, cut), {"abcdefgh", "abcdefgh"}},
      {"cut keeps the head and the marker", "abcdefghijkl\n", bound(8, cut, "\u2026"), {"abcde\u2026"}},
      {"one byte over is cut", "abcdefghi\n", bound(8, cut), {"abcdefg~"}},
      {"head and tail", "abcdefghijklmnop\n", bound(9, head_tail), {"abcd~mnop"}},
      {"head and tail of an unterminated line", "abcdefghijklmnop", bound(9, head_tail),
       {"(unterminated)abcd~mnop"}},
      {"head and tail drop the carriage return", "abcdefghijklmnop\r\n", bound(9, head_tail), {"abcd~mnop"}},
      {"cuts fall between characters", "\u00e9\u00e9\u00e9\u00e9\u00e9\n", bound(6, cut), {"\u00e9\u00e9~"}},
      {"head and tail fall between characters", "\u00e9\u00e9\u00e9\u00e9\u00e9\n", bound(6, head_tail),
       {"\u00e9~\u00e9"}},
      {"a line far over the bound", std::string(100000, 'a') + "XYZ\nnext\n", bound(16, head_tail),
       {"aaaaaaa~aaaaaXYZ", "next"}},
  };
  for (const auto& row : rows) {
    for (bool byte_by_byte : {false, true}) {
      // Only the last row, 100009 bytes, is this long.
      if (byte_by_byte && row.input.size() > 1000) continue;
      EXPECT_EQ(split(row.input, row.limits, byte_by_byte), row.lines)
          << row.name << (byte_by_byte ? " (byte by byte)" : "");
    }
  }
}

}  // namespace
