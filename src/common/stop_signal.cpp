#include "common/stop_signal.h"

#include <sys/eventfd.h>

#include <algorithm>
#include <cstdint>

namespace common {

namespace {

// How often a signal without a descriptor is looked at while fds are polled.
constexpr int kSliceMs = 50;

}  // namespace

StopSignal::StopSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void StopSignal::raise() {
  {
    std::lock_guard lock(mutex_);
    if (raised_.exchange(true)) return;
  }
  raised_changed_.notify_all();
  if (fd_) {
    // Never read: the descriptor stays readable for every waiter.
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(fd_.get(), &one, sizeof one);
  }
}

bool StopSignal::wait_for(std::chrono::milliseconds wait) const {
  std::unique_lock lock(mutex_);
  return raised_changed_.wait_for(lock, wait, [&] { return raised_.load(); });
}

int StopSignal::poll(std::vector<pollfd>& fds, int timeout_ms) const {
  if (fd_) {
    fds.push_back({fd_.get(), POLLIN, 0});
    const int ready = ::poll(fds.data(), fds.size(), timeout_ms);
    const bool woken = ready > 0 && fds.back().revents != 0;
    fds.pop_back();
    return woken ? ready - 1 : ready;
  }
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
  for (;;) {
    if (raised()) return 0;
    int slice = kSliceMs;
    if (timeout_ms >= 0) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return 0;
      slice = static_cast<int>(std::min<long long>(slice, left));
    }
    if (const int ready = ::poll(fds.data(), fds.size(), slice); ready != 0) return ready;
  }
}

}  // namespace common
