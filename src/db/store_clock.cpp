#include "db/store_clock.h"

#include <cstdlib>
#include <cstdio>

namespace db {

std::string chrono_like_now(const common::Clock& clock) {
  const int64_t seconds = clock.now_unix_seconds();
  // A clock before the epoch cannot be stamped; it is an unrecoverable fault of the machine.
  if (seconds < 0) {
    std::fputs("Time went backwards\n", stderr);
    std::abort();
  }
  return std::to_string(seconds * 1000);
}

std::string chrono_like_now() { return chrono_like_now(*common::system_clock()); }

int64_t unix_timestamp() { return common::system_clock()->now_unix_seconds(); }

}  // namespace db
