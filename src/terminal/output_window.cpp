/*
 * Limits the output in flight between the reader thread, which calls admit before a send, and the
 * page, whose acknowledgements make room again. Both sides meet in one locked State, and changed_
 * is notified when room or closure may let a waiting admit go on. Closing also writes to an
 * eventfd, because the condition variable cannot wake a reader that sits in poll.
 */
#include "terminal/output_window.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <limits>

#include "common/os_error.h"
#include "common/saturating.h"

namespace terminal {

using common::saturating_add;

Result<std::shared_ptr<OutputWindow>> OutputWindow::create() {
  child_process::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return fail(common::last_os_error_text());
  return std::shared_ptr<OutputWindow>(new OutputWindow(std::move(wake)));
}

std::optional<uint64_t> OutputWindow::admit(uint64_t byte_count) {
  auto state = state_.lock();
  if (!state || (*state)->closed) return std::nullopt;
  // With chunks of 16,384 bytes, sixteen fill the 262,144 exactly and are admitted; the
  // seventeenth waits.
  while (!(*state)->unacknowledged.empty() &&
         saturating_add((*state)->pending_bytes, byte_count) > kMaxUnacknowledgedBytes) {
    if (!state->wait(changed_) || (*state)->closed) return std::nullopt;
  }
  State& s = **state;
  const uint64_t sequence = s.next_sequence;
  // Stays at the maximum instead of wrapping to 0, which would break the ascending order
  // acknowledge relies on.
  if (s.next_sequence != std::numeric_limits<uint64_t>::max()) ++s.next_sequence;
  s.pending_bytes = saturating_add(s.pending_bytes, byte_count);
  s.unacknowledged.emplace_back(sequence, byte_count);
  return sequence;
}

void OutputWindow::acknowledge(uint64_t sequence) {
  auto state = state_.lock();
  if (!state) return;
  State& s = **state;
  while (!s.unacknowledged.empty() && s.unacknowledged.front().first <= sequence) {
    const uint64_t bytes = s.unacknowledged.front().second;
    s.pending_bytes = bytes > s.pending_bytes ? 0 : s.pending_bytes - bytes;
    s.unacknowledged.pop_front();
  }
  changed_.notify_all();
}

void OutputWindow::close() {
  {
    auto state = state_.lock();
    if (!state) return;
    (*state)->closed = true;
    changed_.notify_all();
  }
  const uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

bool OutputWindow::is_closed() {
  auto state = state_.lock();
  return !state || (*state)->closed;
}

std::pair<uint64_t, size_t> OutputWindow::outstanding() {
  auto state = state_.lock();
  if (!state) return {0, 0};
  return {(*state)->pending_bytes, (*state)->unacknowledged.size()};
}

}  // namespace terminal
