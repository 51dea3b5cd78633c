// The flow-control window of one terminal session's output: chunks are numbered as they are sent,
// the page acknowledges them cumulatively, and the reader may have at most
// kMaxUnacknowledgedBytes sent and unacknowledged. A shell that prints faster than the page
// renders is thereby paused by its full terminal instead of growing memory.
//
// Shared by the session, its output reader and every closer. Once closed it stays closed: the
// reader takes no further chunk, and a reader waiting for output wakes through wake_fd().
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "common/poison_mutex.h"
#include "common/result.h"
#include "process/child_process.h"

namespace terminal {

class OutputWindow {
 public:
  static constexpr uint64_t kMaxUnacknowledgedBytes = 262'144;

  // A new open window with nothing sent. Fails with the OS error text when its wake descriptor
  // cannot be made.
  static Result<std::shared_ptr<OutputWindow>> create();

  // Admits a chunk of byte_count bytes for sending: waits while chunks are outstanding and this one
  // would take the unacknowledged total past the limit (a chunk is always admitted when nothing is
  // outstanding), then counts it and answers its sequence number. None once the window is closed
  // (or its lock poisoned), also while waiting.
  std::optional<uint64_t> admit(uint64_t byte_count);

  // Releases every chunk up to and including sequence and wakes the reader. An old sequence changes
  // nothing; one beyond the last sent releases everything. A poisoned lock changes nothing.
  void acknowledge(uint64_t sequence);

  // Closes the window and wakes the reader; closing again is harmless.
  void close();
  bool is_closed();

  // Readable once the window is closed: a reader blocked on the terminal polls it beside its
  // terminal descriptor.
  int wake_fd() const { return wake_.get(); }

  // The unacknowledged bytes and chunks now.
  std::pair<uint64_t, size_t> outstanding();

 private:
  explicit OutputWindow(child_process::UniqueFd wake) : wake_(std::move(wake)) {}

  struct State {
    std::deque<std::pair<uint64_t, uint64_t>> unacknowledged;  // (sequence, byte count), oldest first
    uint64_t next_sequence = 1;
    uint64_t pending_bytes = 0;
    bool closed = false;
  };

  std::condition_variable changed_;
  common::PoisonMutex<State> state_;
  child_process::UniqueFd wake_;
};

}  // namespace terminal
