// Text in its quoted, escaped form for messages: "a \"b\"\n" — double quotes around it, and
// quotes, backslashes and control characters escaped (\n, \r, \t, \0, \u{7f}).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace common {

std::string debug_quote(std::string_view text);

// A value from outside is quoted in a message by its beginning only: an error must stay short
// whatever it was given (a 10 MB id, a 268 MB line).
inline constexpr size_t kMaxQuotedChars = 200;

// text up to max_chars characters (UTF-8 code points; never cut inside one), with "…" after it
// when something was cut.
std::string cut_for_message(std::string_view text, size_t max_chars = kMaxQuotedChars);

// debug_quote of the text cut as cut_for_message does (the "…" after the closing quote).
std::string quote_for_message(std::string_view text);

// A whole message made short: every run of more than kMaxQuotedChars characters without white
// space (an id, a path, a line) is cut as cut_for_message cuts, and what is left is cut after
// kMaxMessageChars characters.
inline constexpr size_t kMaxMessageChars = 4000;
std::string shorten_message(std::string_view message);

// An optional text for log lines: None, or Some("…") with the text quoted as debug_quote does.
std::string debug_optional(const std::optional<std::string>& text);

}  // namespace common
