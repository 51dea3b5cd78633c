// Several back-end trace lines written together: one locked append to "backend.log" and one write
// to standard error, where backend_log would make one of each per line. For callers that log a few
// lines about one event on a hot path (a request, its headers and its answer).
#pragma once

#include <initializer_list>
#include <string_view>

namespace logging {

// Each text becomes one "[{unix ms}] {text}" line, as backend_log writes it, in the order given;
// failures are ignored as backend_log ignores them.
void backend_log_lines(std::initializer_list<std::string_view> texts);

}  // namespace logging
