// ASCII case folding, for keys, names and messages compared without regard to ASCII case (text users
// read as case-insensitive goes through unicode_case.h instead).
#pragma once

#include <string>
#include <string_view>

namespace common {

// The byte with A-Z lowered; every other byte is kept.
inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The text with A-Z lowered and every other byte kept.
std::string ascii_lower(std::string_view text);

}  // namespace common
