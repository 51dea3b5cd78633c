/*
 * Lower-cases UTF-8 through ICU one code point at a time, without regard to locale or neighbouring
 * characters.
 */
#include "common/unicode_case.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

#include "common/ascii_case.h"

namespace common::unicode_case {

std::string to_lower(std::string_view text) {
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<uint8_t>(c) < 0x80; }))
    return ascii_lower(text);
  std::string out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int64_t>(text.size());
  int64_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    // U8_NEXT gives a negative c for an ill-formed sequence but still moves i on, so the loop
    // ends; the result can be longer than text, as one bad byte becomes three.
    UChar32 lower = c < 0 ? 0xFFFD : u_tolower(c);
    uint8_t encoded[U8_MAX_LENGTH];
    int32_t n = 0;
    U8_APPEND_UNSAFE(encoded, n, lower);
    out.append(reinterpret_cast<const char*>(encoded), static_cast<size_t>(n));
  }
  return out;
}

}  // namespace common::unicode_case
