// HTTP status codes as people read them.
#pragma once

#include <string_view>

namespace common {

// The standard reason phrase of an HTTP status ("Not Found"), empty for an unknown code.
std::string_view http_reason_phrase(long status);

}  // namespace common
