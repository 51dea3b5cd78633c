// Identifiers: UUID version 4 as lower-case text.
#pragma once

#include <string>
#include <string_view>

namespace common {

// A new random UUID v4, lower-case with hyphens (36 characters).
std::string new_uuid_v4();

// A new random UUID v4 read as an unsigned 128-bit number (its bytes in big-endian order).
unsigned __int128 new_uuid_v4_number();

// True when text is a UUID in the canonical 8-4-4-4-12 hexadecimal form (either case).
bool is_uuid_text(std::string_view text);

}  // namespace common
