#include "common/os_error.h"

#include <cerrno>
#include <cstring>

namespace common {

std::string os_error_text(int errno_value) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(errno_value, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(errno_value) + ")";
}

std::string last_os_error_text() { return os_error_text(errno); }

}  // namespace common
