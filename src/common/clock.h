// Wall-clock time behind an interface so that tests can pin and move it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace common {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since the Unix epoch.
  virtual int64_t now_unix_millis() const = 0;
  int64_t now_unix_seconds() const;
};

// The real clock (std::chrono::system_clock).
class SystemClock final : public Clock {
 public:
  int64_t now_unix_millis() const override;
};

// A clock that only moves when told to; safe to read and set from several threads.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(int64_t unix_millis = 0) : millis_(unix_millis) {}
  int64_t now_unix_millis() const override { return millis_.load(); }
  void set_unix_millis(int64_t v) { millis_.store(v); }
  void set_unix_seconds(int64_t v) { millis_.store(v * 1000); }
  void advance_millis(int64_t d) { millis_.fetch_add(d); }

 private:
  std::atomic<int64_t> millis_;
};

// The process's shared real clock.
std::shared_ptr<Clock> system_clock();

// Milliseconds of a monotonic clock, for measuring durations.
int64_t monotonic_millis();

}  // namespace common
