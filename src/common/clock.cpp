#include "common/clock.h"

#include <chrono>

namespace common {

int64_t Clock::now_unix_seconds() const {
  int64_t ms = now_unix_millis();
  // Floor division so that times before the epoch round down like whole seconds do.
  return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

int64_t SystemClock::now_unix_millis() const {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::shared_ptr<Clock> system_clock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

int64_t monotonic_millis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace common
