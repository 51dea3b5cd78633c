// Reading one character of UTF-8 text that is known to be valid (checked or decoded before).
#pragma once

#include <cstddef>
#include <string_view>

namespace common::utf8 {

// The code point starting at text[i]; *length is set to its length in bytes (cut short at the end
// of the text).
char32_t code_point_at(std::string_view text, size_t i, size_t* length);

}  // namespace common::utf8
