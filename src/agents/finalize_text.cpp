/*
 * Shapes text by copying or narrowing its UTF-8 bytes; characters are decoded only to test them
 * for white space and are never encoded again. The functions share no state.
 */
#include "agents/finalize_text.h"

#include "common/utf8.h"

namespace agents::text {

namespace {

// Decodes the character at i (valid UTF-8) and advances i past it.
char32_t next_char(std::string_view s, size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The lead byte's top bits give the length: 0xC3 0xA9 is two bytes, and 3 shifted by 6 joined
  // with 0x29 gives U+00E9.
  size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : 4;
  // Keeps the reads and i within the text when it ends early.
  if (i + len > s.size()) len = s.size() - i;
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return c;
}

}  // namespace

std::string spaces_for_breaks(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  return out;
}

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  size_t i = 0;
  bool pending_space = false;
  while (i < text.size()) {
    const size_t start = i;
    const char32_t c = next_char(text, i);
    if (common::utf8::is_unicode_whitespace(c)) {
      // A space is written only before a following word, so " a \n b " becomes "a b".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out.append(text.substr(start, i - start));
  }
  return out;
}

std::string_view trim_chars(std::string_view text, std::string_view chars) {
  while (!text.empty() && chars.find(text.front()) != std::string_view::npos) text.remove_prefix(1);
  while (!text.empty() && chars.find(text.back()) != std::string_view::npos) text.remove_suffix(1);
  return text;
}

std::string cut_chars(std::string_view text, size_t max_chars) {
  // Leading white space uses up the limit: " abc" cut at 3 gives "ab".
  return std::string(common::utf8::trim(common::utf8::truncate_chars(text, max_chars)));
}

}  // namespace agents::text
