// What a front door writes when its set-up fails: the failure's line, then only the shutdown's own
// lines (a failed start reports first, then shuts down under the shutdown's bound).
#pragma once

#include <sstream>
#include <string>

namespace test_support {

// Whether text ends with the line failure, followed by "[Shutdown]" lines only, the last of them
// "[Shutdown] Done".
inline bool ends_with_failure_then_shutdown(const std::string& text, const std::string& failure) {
  const size_t at = text.rfind(failure + "\n");
  if (at == std::string::npos) return false;
  std::istringstream rest(text.substr(at + failure.size() + 1));
  for (std::string line; std::getline(rest, line);)
    if (!line.starts_with("[Shutdown]")) return false;
  return text.ends_with("[Shutdown] Done\n");
}

}  // namespace test_support
