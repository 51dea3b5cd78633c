// A byte stream gathered into lines, however its reads cut it.
#include "common/line_assembler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Every line of stream fed in pieces of the given sizes (the last size repeating), then finished.
std::vector<std::string> lines_of(const std::string& stream, std::vector<size_t> sizes) {
  common::LineAssembler lines;
  std::vector<std::string> seen;
  auto keep = [&](std::string_view line) { return seen.emplace_back(line), true; };
  size_t at = 0;
  for (size_t i = 0; at < stream.size(); ++i) {
    const size_t size = sizes[std::min(i, sizes.size() - 1)];
    EXPECT_TRUE(lines.feed(std::string_view(stream).substr(at, size), keep));
    at += size;
  }
  EXPECT_TRUE(lines.finish(keep));
  return seen;
}

TEST(LineAssembler, EveryCutOfTheStreamGivesTheSameLines) {
  const std::string long_line(3 * 65536 + 17, 'x');
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> lines;
  } cases[] = {
      {"no bytes", "", {}},
      {"lines with and without a last line feed", "a\nbc\n\nd", {"a", "bc", "", "d"}},
      {"a carriage return stays", "a\r\nb\r", {"a\r", "b\r"}},
      {"only line feeds", "\n\n", {"", ""}},
      {"a long line between short ones", "a\n" + long_line + "\n{\"id\":2}\n", {"a", long_line, "{\"id\":2}"}},
      {"a long last line without a line feed", "a\n" + long_line, {"a", long_line}},
  };
  for (const Case& c : cases) {
    // Whole, byte by byte, in pieces of a pipe read, and in pieces that end just before, on and
    // just after a line feed.
    for (const auto& sizes : std::vector<std::vector<size_t>>{
             {c.stream.size() + 1}, {1}, {65536}, {2, 65536}, {4093, 7}, {65537, 65535}})
      EXPECT_EQ(lines_of(c.stream, sizes), c.lines) << c.name << ", first piece " << sizes[0];
  }
}

// A reader that stops at a line (the harness at a restart) gets no line after it, from the same
// piece or a later one.
TEST(LineAssembler, StoppingAtALineHandsOverNothingAfterItAndKeepsTheRestForTheTaking) {
  common::LineAssembler lines;
  std::vector<std::string> seen;
  auto until_stop = [&](std::string_view line) { return seen.emplace_back(line), line != "stop"; };
  EXPECT_TRUE(lines.feed("a\nsto", until_stop));
  EXPECT_FALSE(lines.feed("p\nb\nc", until_stop));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "stop"}));
  EXPECT_EQ(lines.take_rest(), "b\nc");
  EXPECT_TRUE(lines.finish(until_stop));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "stop"}));

  // Stopping at the piece's last line leaves nothing; an unfinished line is the rest.
  common::LineAssembler other;
  EXPECT_FALSE(other.feed("stop\n", until_stop));
  EXPECT_EQ(other.take_rest(), "");
  EXPECT_TRUE(other.feed("half a li", until_stop));
  EXPECT_EQ(other.take_rest(), "half a li");
}

}  // namespace
