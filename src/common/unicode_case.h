// Lower-casing of Unicode text for comparisons users read as case-insensitive.
#pragma once

#include <string>
#include <string_view>

namespace common::unicode_case {

// The text with every character replaced by its Unicode simple lower-case mapping (one character
// to one character, as UnicodeData.txt gives it; "É" becomes "é", "İ" becomes "i"). Invalid UTF-8
// is read as U+FFFD. ASCII text takes a fast path.
std::string to_lower(std::string_view text);

}  // namespace common::unicode_case
