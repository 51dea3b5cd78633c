// The input side of one terminal session. The controlling side of the terminal is non-blocking:
// a write goes to the terminal as far as it takes it, and the rest waits, in the order the writes
// arrived, until the terminal drains (poll for POLLOUT). What waits is bounded per session: a write
// that would take the waiting bytes past kMaxPendingBytes is refused at once. Closing the input
// (the session's close, its end, the application's shutdown) ends every waiting write at once
// with an error, and every later one too.
//
// A write answers once all of its bytes are in the terminal, as a write to a blocking terminal
// would: the page sends its next write only after that answer, so the page alone never meets the
// bound. Shared by the session and every write in progress.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string_view>

#include "common/poison_mutex.h"
#include "common/result.h"
#include "process/child_process.h"

namespace terminal {

inline constexpr const char* kInputClosedMessage = "Terminal session closed before its input was written.";

class TerminalInput {
 public:
  // The most bytes a session holds for the terminal: written and waiting writes together.
  static constexpr uint64_t kMaxPendingBytes = 262'144;

  // The input of the terminal whose controlling side is terminal_fd (not owned; it must be
  // non-blocking and outlive this object). Fails with the OS error text when its wake descriptor
  // cannot be made.
  static Result<std::shared_ptr<TerminalInput>> create(int terminal_fd);

  // Writes all of input to the terminal after the writes that came before it, waiting while the
  // terminal does not take it. Fails at once with "Terminal input buffer is full: {n} bytes are
  // waiting for the shell, and a session holds at most 262144." when input would not fit beside
  // what waits; with kInputClosedMessage when the input is or becomes closed before every byte was
  // written (what was not written is dropped); with "Failed to write terminal input: {os error}"
  // when the terminal refuses it (its other side has closed: "Input/output error"); or with the
  // poisoned-lock text.
  Status write(std::string_view input);

  // Ends every waiting write and refuses every later one; closing again is harmless.
  void close();

 private:
  TerminalInput(int terminal_fd, child_process::UniqueFd wake) : terminal_fd_(terminal_fd), wake_(std::move(wake)) {}

  // Writes input to the terminal without blocking, polling it (and the wake descriptor) while it
  // is full.
  Status write_through(std::string_view input);

  struct State {
    uint64_t next_ticket = 0;  // handed to the next write, in arrival order
    uint64_t serving = 0;      // the ticket whose write goes to the terminal now
    uint64_t pending_bytes = 0;
    bool closed = false;
  };

  const int terminal_fd_;
  child_process::UniqueFd wake_;  // readable once closed
  std::condition_variable turn_;  // notified when a write finishes and on close
  common::PoisonMutex<State> state_;
};

}  // namespace terminal
