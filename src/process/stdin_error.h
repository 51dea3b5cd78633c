// What became of bytes meant for a child's standard input that did not go (child_pump.h).
#pragma once

#include <expected>
#include <string>

namespace child_pump {

// Why bytes for standard input were refused, or a line did not go.
struct StdinError {
  enum class Kind {
    timed_out,  // "Timed out writing to {label} stdin"
    closed,     // "{label} stdin is closed": closed by close_stdin, or the child has ended
    failed,     // "Failed to write to {label} stdin: {os error}": a write failed (the child stopped reading)
    full,       // "{label} stdin buffer is full" (write_stdin alone)
  };
  Kind kind;
  std::string text;
  std::string os_error;  // failed: the failed write's error text
};
using LineWritten = std::expected<void, StdinError>;

}  // namespace child_pump
