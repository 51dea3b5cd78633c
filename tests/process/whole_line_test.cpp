// Lines answered for (write_line_within) through a child's real pipe: one answered ok reaches the
// child whole, one answered with an error never does, and the lines after a failed one go once
// the child reads again. The child reads nothing until told, then copies its input to a file.
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "common/file_io.h"
#include "common/json.h"
#include "common/utf8.h"
#include "process/streaming_child.h"
#include "process/whole_line.h"
#include "support/eventually.h"
#include "support/syscall_refusal.h"
#include "support/process_probe.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using child_pump::StdinError;

// A JSON object line of about `bytes` bytes: {"n":n,"text":"<unit repeated>"} and its line feed.
std::string json_line(int n, size_t bytes, std::string_view unit = "s") {
  std::string text;
  text.reserve(bytes + unit.size());
  while (text.size() < bytes) text += unit;
  return common::to_compact(common::Json{{"n", n}, {"text", text}}) + "\n";
}

// A child that reads nothing until read_from_now(), then copies its standard input to a file.
class LateReader {
 public:
  explicit LateReader(bool reading_at_once = false) {
    if (reading_at_once) read_from_now();
    child_process::Command command("/bin/sh");
    command.args({"-c", "while [ ! -e '" + (dir_ / "go").string() + "' ]; do sleep 0.05; done; exec cat > '" +
                            (dir_ / "copy").string() + "'"});
    auto started = process_stream::StreamingChild::start(std::move(command), "Reader", {},
                                                         [](std::function<void()> task) { task(); }, {});
    EXPECT_TRUE(started) << started.error();
    if (started) child = std::move(*started);
  }
  ~LateReader() {
    if (child) (void)child->stop();
  }

  void read_from_now() { std::ofstream(dir_ / "go").close(); }
  // Everything the child read, once its input has ended and it has exited.
  std::string everything_read() {
    child->close_stdin();
    EXPECT_TRUE(child->wait());
    return common::read_file_bytes(dir_ / "copy").value_or("?");
  }

  std::unique_ptr<process_stream::StreamingChild> child;

 private:
  test_support::TempDir dir_;
};

// A line the pipe can hold goes whole when the pipe is empty, the pipe grown for it where it is
// longer than the pipe's first size; behind unread input it waits for the child and is withdrawn
// when its time runs out, while a short line still goes where the pipe has room for it. Once the
// child reads, the next line goes, and the child has read exactly the lines answered ok.
TEST(WholeLine, ALineThePipeCanHoldGoesWholeOrIsWithdrawn) {
  const size_t long_size = test_support::pipe_max_size() >= (256u << 10) ? (200u << 10) : 60000;
  LateReader reader;
  const std::string first = json_line(1, long_size), withdrawn = json_line(2, long_size);
  const std::string short_line = json_line(3, 100), after = json_line(4, long_size);

  ASSERT_TRUE(reader.child->write_line_within(first, test_support::kPatience));
  auto refused = reader.child->write_line_within(withdrawn, 300ms);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, StdinError::Kind::timed_out);
  EXPECT_EQ(refused.error().text, "Timed out writing to Reader stdin");
  EXPECT_TRUE(reader.child->write_line_within(short_line, test_support::kPatience));
  reader.read_from_now();
  EXPECT_TRUE(reader.child->write_line_within(after, test_support::kPatience));
  EXPECT_TRUE(reader.everything_read() == first + short_line + after) << "the child read other lines";

  // The child has gone: a line fails with what became of its input, not with the time-out.
  auto gone = reader.child->write_line_within(json_line(5, 10), 20s);
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().kind, StdinError::Kind::timed_out) << gone.error().text;
}

// A line longer than any pipe the child's can be made goes in pieces: whole to a child that reads,
// and cut short to one that does not read in time, so that the child reads a beginning of it that
// ends where a character does and is no JSON; the line after it goes once the child reads.
TEST(WholeLine, ALineLongerThanThePipeGoesWholeOrIsCutShort) {
  const size_t longer = test_support::pipe_max_size() + (1u << 20);
  const std::string long_line = json_line(1, longer, "\xC3\xA9");  // é: a piece may end inside one
  {
    LateReader reading(/*reading_at_once=*/true);
    ASSERT_TRUE(reading.child->write_line_within(long_line, test_support::kPatience));
    EXPECT_TRUE(reading.everything_read() == long_line) << "the long line arrived changed";
  }

  LateReader reader;
  auto cut = reader.child->write_line_within(long_line, 5s);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, StdinError::Kind::timed_out);
  const std::string next = json_line(2, 100);
  // It waits for the child, however long that takes.
  auto next_written = std::async(std::launch::async,
                                 [&] { return reader.child->write_line_within(next, test_support::kPatience); });
  reader.read_from_now();
  EXPECT_TRUE(next_written.get());
  const std::string read = reader.everything_read();
  const size_t feed = read.find('\n');
  ASSERT_NE(feed, std::string::npos);
  const std::string_view beginning = std::string_view(read).substr(0, feed);
  EXPECT_GT(beginning.size(), 0u) << "the line was withdrawn, not begun";
  EXPECT_LE(beginning.size(), long_line.size() - 2) << "the child got all of the line's text";
  EXPECT_TRUE(std::string_view(long_line).starts_with(beginning));
  EXPECT_TRUE(common::utf8::is_valid(beginning));
  EXPECT_FALSE(common::parse_json(beginning));
  EXPECT_EQ(read.substr(feed + 1), next);
}

// Where the pipe cannot be grown (the user's pipe pages used up), a line longer than the pipe but
// not than a pipe can be made is never begun, though the child reads at once: it waits for the
// growth within its time and is withdrawn when that runs out, and the line after it goes whole.
TEST(WholeLine, ALineThePipeCannotBeGrownForIsNeverBegun) {
  constexpr size_t kLong = 200u << 10;  // past a pipe's first 64 KiB
  if (test_support::pipe_max_size() < kLong + (1u << 10)) GTEST_SKIP() << "pipes cannot be made that large here";
  const bool ran = test_support::with_pipe_growth_refused([&] {
    LateReader reader(/*reading_at_once=*/true);
    auto refused = reader.child->write_line_within(json_line(1, kLong), 300ms);
    ASSERT_FALSE(refused) << "the line went although the pipe could not hold it";
    EXPECT_EQ(refused.error().kind, StdinError::Kind::timed_out);
    const std::string next = json_line(2, 100);
    EXPECT_TRUE(reader.child->write_line_within(next, test_support::kPatience));
    EXPECT_EQ(reader.everything_read(), next);
  });
  if (!ran) GTEST_SKIP() << "no seccomp filter here";
}

// A line going in pieces keeps the end of its text back with its line feed, for lines whose text
// ends at or just past a piece's bound too: cut short anywhere before its last piece, the child
// holds less than its whole text, so the cut line is never valid whole.
TEST(WholeLine, ALinesLastPieceCarriesTheEndOfItsTextWithItsLineFeed) {
  for (const size_t size : {size_t{PIPE_BUF} + 1, 2 * size_t{PIPE_BUF}, 2 * size_t{PIPE_BUF} + 1,
                            2 * size_t{PIPE_BUF} + 2, 3 * size_t{PIPE_BUF} + 1}) {
    for (const std::string_view unit : {std::string_view("x"), std::string_view("\xC3\xA9")}) {
      SCOPED_TRACE(std::to_string(size) + " bytes of " + std::string(unit));
      std::string line;
      while (line.size() + unit.size() < size) line += unit;
      line.resize(size - 1, 'x');
      line += '\n';
      size_t written = 0, last = 0;
      while (written < line.size()) {
        last = whole_line::next_piece(line, written);
        ASSERT_GT(last, 0u);
        ASSERT_LE(last, size_t{PIPE_BUF});
        written += last;
        if (written < line.size()) EXPECT_LE(written, line.size() - 2) << "the whole text went before its end";
      }
      EXPECT_EQ(written, line.size());
      EXPECT_GE(last, 2u);
    }
  }
}

}  // namespace
