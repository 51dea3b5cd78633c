// Splits a child's output into lines: the text up to a line feed, without the line feed and
// without a carriage return right before it; a last line without a line feed counts when the stream
// ends. Lines are decoded as UTF-8 with invalid sequences replaced by U+FFFD, or, where the
// caller asks, a line that is not valid UTF-8 is dropped whole.
//
// A line longer than the bound is never held whole: the caller chooses what is kept of it, its
// head (cut) or its head and its tail (what the run reader shows of an overlong tool output), with
// a marker standing for what was left out. Cuts fall on character boundaries; the kept bytes and
// the marker together stay within the bound (before decoding replaces invalid bytes).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace process_stream {

enum class OverlongLine { cut, keep_head_and_tail };

struct LineLimits {
  size_t max_line_bytes = 1u << 20;
  OverlongLine overlong = OverlongLine::keep_head_and_tail;
  std::string marker = "\u2026";  // "…"
  bool drop_invalid_utf8 = false;  // drop a line that is not valid UTF-8 instead of decoding it
};

class LineSplitter {
 public:
  explicit LineSplitter(LineLimits limits);

  // Takes the next bytes of the stream and calls emit with every line they complete, in order.
  void feed(std::string_view bytes, const std::function<void(std::string)>& emit);
  // The stream ended: the unterminated last line, if any bytes of one are pending (and it is not
  // dropped).
  std::optional<std::string> finish();
  // Forgets the line begun, as finish() would, without making it.
  void discard();

  // The bytes held of the line begun.
  size_t held_bytes() const { return head_.size() + tail_.size(); }
  // The fewest bytes the line begun can be handed on as, however it goes on and ends: its bytes so
  // far but a carriage return that may come before its line feed, or what is kept of an overlong
  // line, whichever is less (decoding only adds: an invalid byte becomes three).
  size_t fewest_bytes_of_line_begun() const;

 private:
  void append(std::string_view part);
  // The line so far, and a fresh start for the next; none when it is dropped.
  std::optional<std::string> take_line();

  LineLimits limits_;
  std::string head_;   // the first bytes of the line, up to max_line_bytes + 1
  std::string tail_;   // once the line outgrew head_: its last bytes (at least max_line_bytes + 1)
  size_t length_ = 0;  // bytes of the line so far
};

}  // namespace process_stream
