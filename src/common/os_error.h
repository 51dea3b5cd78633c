// The operating system's text for an error number, in the form users see in messages:
// "No such file or directory (os error 2)".
#pragma once

#include <string>
#include <system_error>

namespace common {

std::string os_error_text(int errno_value);

// os_error_text(errno) read at the point of the call.
std::string last_os_error_text();

inline std::string os_error_text(const std::error_code& ec) { return os_error_text(ec.value()); }

}  // namespace common
