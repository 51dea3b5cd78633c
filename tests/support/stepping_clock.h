// A clock that moves by a fixed step on every read, so that work between two reads appears to take
// that long (slow-operation log lines, durations).
#pragma once

#include <atomic>
#include <cstdint>

#include "common/clock.h"

namespace test_support {

class SteppingClock final : public common::Clock {
 public:
  explicit SteppingClock(int64_t step_millis = 300) : step_(step_millis) {}
  int64_t now_unix_millis() const override { return now_ += step_; }

 private:
  int64_t step_;
  mutable std::atomic<int64_t> now_{1'700'000'000'000};
};

}  // namespace test_support
