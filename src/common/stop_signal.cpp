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
  // Without a descriptor: slices of the wait, the last one (once raised or timed out) taking no
  // time, so fds ready by then are reported as with one.
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
  for (;;) {
    const bool last = raised();
    int slice = last ? 0 : kSliceMs;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    const bool timed_out = timeout_ms >= 0 && left <= 0;
    if (timeout_ms >= 0) slice = static_cast<int>(std::clamp<long long>(left, 0, slice));
    const int ready = ::poll(fds.data(), fds.size(), slice);
    if (ready != 0 || last || timed_out) return ready;
  }
}

}  // namespace common
