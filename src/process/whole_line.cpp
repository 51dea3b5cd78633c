#include "process/whole_line.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace whole_line {

namespace {

// The end of a line's text and its line feed, which go last and together.
constexpr size_t kHeldBack = 2;
// A UTF-8 character is at most this long: a piece ends at most this many bytes short of its bound.
constexpr size_t kMaxCharBytes = 4;

// The most an unprivileged process may grow a pipe to; also the bound kept here for a privileged
// one, so that a line goes the same way whoever runs the application. 0 when it cannot be read.
size_t pipe_max_size() {
  const int fd = ::open("/proc/sys/fs/pipe-max-size", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[32];
  const ssize_t n = ::read(fd, text, sizeof text);
  ::close(fd);
  size_t value = 0;
  if (n <= 0 || std::from_chars(text, text + n, value).ec != std::errc()) return 0;
  return value;
}

// The pipe's capacity in bytes, grown to hold line_size where it is smaller and may be grown that
// far; 0 when fd is no pipe. A growth the system refuses leaves it as it was.
size_t capacity_for(int fd, size_t line_size) {
  const int capacity = ::fcntl(fd, F_GETPIPE_SZ);
  if (capacity <= 0) return 0;
  if (static_cast<size_t>(capacity) >= line_size || line_size > pipe_max_size()) return static_cast<size_t>(capacity);
  const int grown = ::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(line_size));
  return grown > 0 ? static_cast<size_t>(grown) : static_cast<size_t>(capacity);
}

bool is_continuation(char byte) { return (static_cast<uint8_t>(byte) & 0xC0) == 0x80; }

}  // namespace

Start how_to_start(int fd, size_t line_size) {
  if (line_size <= PIPE_BUF) return Start::whole;
  const size_t capacity = capacity_for(fd, line_size);
  // Where a pipe could hold the line but this one cannot be grown for it now, the line is not
  // begun: the growth is tried again while it waits, within its time.
  if (capacity < line_size)
    return capacity == 0 || line_size > pipe_max_size() ? Start::in_pieces : Start::not_yet;
  int unread = 0;
  if (::ioctl(fd, FIONREAD, &unread) != 0) return Start::in_pieces;
  return unread == 0 ? Start::whole : Start::not_yet;
}

size_t next_piece(std::string_view line, size_t written) {
  const size_t body_end = line.size() - std::min(kHeldBack, line.size());
  if (written >= body_end) return line.size() - written;
  const size_t bound = std::min(body_end, written + PIPE_BUF);
  // Back to the start of the character the bound falls in; bytes that are no UTF-8 go by the bound.
  size_t end = bound;
  while (end > written && bound - end < kMaxCharBytes && is_continuation(line[end])) --end;
  if (end == written || is_continuation(line[end])) end = bound;
  return end - written;
}

}  // namespace whole_line
