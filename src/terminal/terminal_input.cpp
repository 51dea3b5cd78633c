/*
 * Feeds input to one terminal without blocking on a full one. A write passes two gates under the
 * state lock: the byte bound, then a ticket queue that admits one writer at a time. The admitted
 * writer drops the lock and alternates between writing and polling until its bytes are gone, then
 * takes the lock again to return its bytes and admit the next ticket. Closing reaches queued
 * writers through the condition variable and the polling one through the eventfd.
 */
#include "terminal/terminal_input.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/os_error.h"

namespace terminal {

Result<std::shared_ptr<TerminalInput>> TerminalInput::create(int terminal_fd) {
  child_process::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return fail(common::last_os_error_text());
  return std::shared_ptr<TerminalInput>(new TerminalInput(terminal_fd, std::move(wake)));
}

Status TerminalInput::write(std::string_view input) {
  const uint64_t size = input.size();
  {
    auto state = TRY(state_.lock());
    if (state->closed) return fail(kInputClosedMessage);
    // Subtracting from the maximum cannot wrap, because pending_bytes grows only past this check;
    // adding size first could overflow. With 262,000 bytes pending, 144 more are taken and 145 are
    // refused.
    if (size > kMaxPendingBytes - state->pending_bytes)
      return fail("Terminal input buffer is full: " + std::to_string(state->pending_bytes) +
                  " bytes are waiting for the shell, and a session holds at most " +
                  std::to_string(kMaxPendingBytes) + ".");
    state->pending_bytes += size;
    const uint64_t ticket = state->next_ticket++;
    while (!state->closed && state->serving != ticket) TRY(state.wait(turn_));
    if (state->closed) {
      // Closed while waiting: nobody takes a turn any more.
      state->pending_bytes -= size;
      return fail(kInputClosedMessage);
    }
  }
  // The lock is free here, so others can queue and close() can get in; holding the serving ticket
  // is what keeps writers from interleaving.
  Status written = write_through(input);
  auto state = TRY(state_.lock());
  state->pending_bytes -= size;
  // The turn advances after a failed write too, otherwise every later ticket would wait until the
  // close.
  ++state->serving;
  turn_.notify_all();
  return written;
}

Status TerminalInput::write_through(std::string_view input) {
  while (!input.empty()) {
    const ssize_t n = ::write(terminal_fd_, input.data(), input.size());
    if (n > 0) {
      input.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return fail("Failed to write terminal input: " + common::last_os_error_text());
    // Full: wait until the terminal takes more or the input is closed.
    pollfd watched[2] = {{terminal_fd_, POLLOUT, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return fail("Failed to write terminal input: " + common::last_os_error_text());
    }
    // Tested before the terminal's own events, so a close wins even when there is room again. The
    // eventfd is never read, so it stays readable once signalled.
    if (watched[1].revents != 0) return fail(kInputClosedMessage);
    // Every holder of the other side has closed it: the terminal takes nothing more (a write
    // would answer EAGAIN until the kernel notices, then EIO).
    if ((watched[0].revents & POLLOUT) == 0 && (watched[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0)
      return fail("Failed to write terminal input: " + common::os_error_text(EIO));
  }
  return {};
}

void TerminalInput::close() {
  if (auto state = state_.lock()) {
    (*state)->closed = true;
    turn_.notify_all();
  }
  // Written even when the lock could not be taken, so a writer inside poll still wakes.
  const uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

}  // namespace terminal
