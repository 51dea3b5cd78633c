/*
 * Decodes one UTF-8 character, trusting its lead byte for the length.
 */
#include "common/code_point.h"

#include <algorithm>

namespace common::utf8 {

char32_t code_point_at(std::string_view text, size_t i, size_t* length) {
  const auto c = static_cast<unsigned char>(text[i]);
  size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  n = std::min(n, text.size() - i);
  char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  // Each continuation byte adds six bits: E2 82 AC gives 0x2, 0x82, then 0x20AC.
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  *length = n;
  return cp;
}

}  // namespace common::utf8
