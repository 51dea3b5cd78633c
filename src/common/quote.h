// Text in its quoted, escaped form for messages: "a \"b\"\n" — double quotes around it, and
// quotes, backslashes and control characters escaped (\n, \r, \t, \0, \u{7f}).
#pragma once

#include <string>
#include <string_view>

namespace common {

std::string debug_quote(std::string_view text);

}  // namespace common
