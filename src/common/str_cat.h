// Joins values into one text as a stream prints them (the compiler here has no std::format).
#pragma once

#include <sstream>
#include <string>

namespace common {

template <class... Parts>
std::string cat(const Parts&... parts) {
  std::ostringstream out;
  (out << ... << parts);
  return out.str();
}

}  // namespace common
