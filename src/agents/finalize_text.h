// Text shaping for what finalisation writes (commit subjects and bodies, labels): white space
// collapsed on Unicode white space, characters trimmed from the ends, cuts by characters. Inputs
// are valid UTF-8 (they come from JSON strings); no cut ever splits a character.
#pragma once

#include <string>
#include <string_view>

namespace agents::text {

// Line feeds, carriage returns and tabs become spaces.
std::string spaces_for_breaks(std::string_view text);
// Words split on Unicode white space, joined by single spaces (so also trimmed).
std::string collapse_whitespace(std::string_view text);
// Removes characters of `chars` (ASCII) from both ends, repeatedly.
std::string_view trim_chars(std::string_view text, std::string_view chars);
// The first max_chars characters, then trimmed of white space.
std::string cut_chars(std::string_view text, size_t max_chars);

}  // namespace agents::text
