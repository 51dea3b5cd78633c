/*
 * Stamps a burst of texts with a single clock reading and hands them to append_lines together.
 */
#include "log/backend_lines.h"

#include <algorithm>

namespace logging {

Status append_backend_lines(const LogContext& context, const std::vector<std::string>& texts) {
  // Returns before the path is resolved, so an empty burst creates no log folder.
  if (texts.empty()) return {};
  const std::filesystem::path path = TRY(backend_log_path(context));
  const int64_t now = context.clock ? context.clock->now_unix_millis() : common::system_clock()->now_unix_millis();
  // A negative clock value is written as "[0] ".
  const std::string stamp = "[" + std::to_string(std::max<int64_t>(now, 0)) + "] ";
  std::vector<std::string> entries;
  entries.reserve(texts.size());
  for (const std::string& text : texts) entries.push_back(stamp + text);
  return append_lines(path, entries);
}

}  // namespace logging
