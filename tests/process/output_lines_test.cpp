// What is kept of a child's output read after its leader's exit, fed as a pump feeds it: in reads of
// at most 64 KiB, with what the pipes held when the exit was seen.
#include "process/output_lines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace {

using process_stream::OutputLines;
using process_stream::OutputStream;

constexpr size_t kRead = 65536;

// The lines kept, the dropped counts reported, and the most held of unfinished lines.
struct Kept {
  std::vector<std::string> lines;
  std::vector<size_t> dropped;
  size_t most_held = 0;
  size_t cost = 0;  // of the lines kept after the exit, by the cost the output was given
};

// A cost like the store's: a row's overhead and each line twice.
size_t stored_cost(OutputStream, std::string_view line) { return 420 + 2 * line.size(); }

class AfterTheExit {
 public:
  explicit AfterTheExit(size_t budget)
      : lines_(process_stream::LineLimits{}, process_stream::LineLimits{}, budget, stored_cost,
               [this](OutputStream stream, std::string line) {
                 if (exited_) kept_.cost += stored_cost(stream, line);
                 kept_.lines.push_back(std::move(line));
               },
               [this](size_t bytes) { kept_.dropped.push_back(bytes); }) {}

  // Reads of standard output, as a pump makes them.
  void read(std::string_view bytes) {
    for (size_t at = 0; at < bytes.size(); at += kRead) {
      lines_.take(OutputStream::out, bytes.substr(at, kRead));
      kept_.most_held = std::max(kept_.most_held, lines_.held_bytes());
    }
  }
  void exit_seen(size_t unread) {
    exited_ = true;
    lines_.exit_seen({unread, 0});
  }
  const Kept& end() {
    lines_.finish();
    return kept_;
  }

 private:
  Kept kept_;
  bool exited_ = false;
  OutputLines lines_;
};

// The leader's last lines, then a flood of empty lines from what it left behind, both in the pipe
// when the exit was seen (late, on a busy machine): every line of the leader's is kept, and the
// flood no more than the budget and its own bytes, however much of it the pipe held. The flood
// written after that is read and dropped. Without the bound, each of its empty lines would cost a
// row.
TEST(OutputLines, WhatThePipesHeldAtTheExitIsKeptWithinTheBudgetAndItsBytes) {
  constexpr size_t kBudget = 16 << 10;
  std::string own;
  for (int i = 0; i < 100; ++i) own += "own line " + std::to_string(i) + std::string(90, '.') + "\n";
  const std::string held_flood(60000, '\n'), later_flood(1 << 20, '\n');
  AfterTheExit output(kBudget);
  output.read("before the exit\n");
  output.exit_seen(own.size() + held_flood.size());
  output.read(own + held_flood + later_flood);
  const Kept& kept = output.end();

  ASSERT_GE(kept.lines.size(), 101u);
  EXPECT_EQ(kept.lines[0], "before the exit");
  for (int i = 0; i < 100; ++i) EXPECT_EQ(kept.lines[1 + i], "own line " + std::to_string(i) + std::string(90, '.'));
  const size_t flood_kept = kept.lines.size() - 101;
  EXPECT_GT(flood_kept, 0u);
  EXPECT_LE(kept.cost, kBudget + own.size() + held_flood.size());
  EXPECT_LT(flood_kept * stored_cost(OutputStream::out, ""), kBudget + held_flood.size());
  EXPECT_EQ(kept.dropped, std::vector<size_t>{held_flood.size() + later_flood.size() - flood_kept});
}

// A line without a line feed read after the exit, far longer than the budget, whether it begins
// after what the pipe held at the exit or among those bytes: it is dropped as it arrives, never
// held whole (what is held stays within the budget, what the pipe held and one read), and its bytes
// are reported dropped once the output ends. The leader's own line before it is kept.
TEST(OutputLines, ALongLineAfterTheExitIsDroppedAsItArrives) {
  constexpr size_t kBudget = 1 << 20, kLong = size_t{40} << 20;
  for (const bool begun_among_the_leaders : {false, true}) {
    SCOPED_TRACE(begun_among_the_leaders ? "begun among the leader's bytes" : "begun after them");
    const std::string own = "the leader's last line\n";
    const std::string long_line(kLong, 'x');
    const size_t owed = own.size() + (begun_among_the_leaders ? 1000 : 0);
    AfterTheExit output(kBudget);
    output.exit_seen(owed);
    output.read(own + long_line);
    const Kept& kept = output.end();
    EXPECT_EQ(kept.lines, std::vector<std::string>{"the leader's last line"});
    EXPECT_LE(kept.most_held, kBudget + owed + kRead);
    EXPECT_EQ(kept.dropped, std::vector<size_t>{kLong});
  }
}

}  // namespace

namespace {

// The leader's long line, begun before its exit was seen and ended by bytes the pipe held then, is
// its own: kept whole however much it costs, and the lines after it that the pipe held are kept too.
TEST(OutputLines, ALineTheLeaderBeganBeforeItsExitIsKeptWholeWithTheLinesAfterIt) {
  AfterTheExit output(4096);
  const std::string begun(200000, 'a');
  output.read(begun);
  const std::string rest = "a\nstop\n";
  output.exit_seen(rest.size());
  output.read(rest);
  const Kept& kept = output.end();
  ASSERT_EQ(kept.lines.size(), 2u);
  EXPECT_EQ(kept.lines[0], begun + "a");
  EXPECT_EQ(kept.lines[1], "stop");
  EXPECT_TRUE(kept.dropped.empty());
}

}  // namespace
