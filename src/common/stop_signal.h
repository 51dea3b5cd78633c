// A request to stop that a thread waiting in poll for its own descriptors sees at once: once raised
// it stays raised, and the signal's descriptor is readable from then on, for every waiter. For a
// thread of its own that its owner wakes and joins (a reader of an input that never ends, a wait
// for children that may never end).
#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "common/unique_fd.h"

namespace common {

class StopSignal {
 public:
  StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Raises the request; later calls change nothing.
  void raise();
  bool raised() const { return raised_.load(); }

  // Waits up to wait for the request; whether it was raised by then.
  bool wait_for(std::chrono::milliseconds wait) const;

  // poll() over fds and the request together: returns as poll does for fds (their revents set; -1
  // and errno when the poll failed), once one of them is ready, the request is raised (then
  // possibly 0) or timeout_ms passes (negative: no time limit). Without a descriptor of its own
  // (the system gave none) it polls fds in slices of 50 ms, looking at the request between them.
  int poll(std::vector<pollfd>& fds, int timeout_ms) const;

 private:
  std::atomic<bool> raised_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable raised_changed_;
  UniqueFd fd_;  // an eventfd, readable once raised
};

}  // namespace common
