// Text in its quoted, escaped form for messages: "a \"b\"\n" — double quotes around it, and
// quotes, backslashes and control characters escaped (\n, \r, \t, \0, \u{7f}).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace common {

std::string debug_quote(std::string_view text);

// An optional text for log lines: None, or Some("…") with the text quoted as debug_quote does.
std::string debug_optional(const std::optional<std::string>& text);

}  // namespace common
