// Several back-end log lines in one append: for writers whose lines come in bursts (a child's
// output read in one go), so a burst costs one lock and one write instead of one per line.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"
#include "log/logging.h"

namespace logging {

// Appends each text as its own "[{ms}] {text}" line of "backend.log", all with one time stamp from
// the context's clock, in one append (caps and rotation as append_lines applies them).
Status append_backend_lines(const LogContext& context, const std::vector<std::string>& texts);

}  // namespace logging
