#include "common/utf8.h"

#include <cstdint>
#include <algorithm>
#include <cstring>

namespace common::utf8 {
namespace {

// Length of the valid sequence starting at i, or 0 when it is not valid. On failure, *bad_len is
// the length of the maximal invalid subpart to replace with one U+FFFD.
size_t valid_sequence_length(std::string_view s, size_t i, size_t* bad_len) {
  auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t b0 = byte(i);
  if (b0 < 0x80) return 1;
  size_t need;
  uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    *bad_len = 1;
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      *bad_len = k;
      return 0;
    }
    uint8_t b = byte(i + k);
    uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) {
      *bad_len = k;
      return 0;
    }
  }
  return need + 1;
}

// Decodes the character starting at i; a byte that starts no valid sequence reads as U+FFFD of
// length 1, so callers never read past the text.
char32_t decode_at(std::string_view s, size_t i, size_t* len) {
  size_t bad = 0;
  *len = valid_sequence_length(s, i, &bad);
  if (*len == 0) {
    *len = 1;
    return 0xFFFD;
  }
  auto b = [&](size_t k) { return static_cast<char32_t>(static_cast<uint8_t>(s[k])); };
  char32_t c0 = b(i);
  switch (*len) {
    case 1:
      return c0;
    case 2:
      return ((c0 & 0x1F) << 6) | (b(i + 1) & 0x3F);
    case 3:
      return ((c0 & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    default:
      return ((c0 & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
  }
}

// Decodes the character ending at end (exclusive); when the bytes before end form no valid
// character ending there, the last byte reads as U+FFFD of length 1.
char32_t decode_before(std::string_view s, size_t end, size_t* len) {
  size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80) --start;
  char32_t c = decode_at(s, start, len);
  if (start + *len == end) return c;
  *len = 1;
  return 0xFFFD;
}

// The length of the longest well-formed prefix of s; when it is not all of s, *bad_len is the
// length of the maximal invalid subpart that follows it.
size_t valid_prefix_length(std::string_view s, size_t* bad_len) {
  size_t i = 0;
  while (i < s.size()) {
    // Eight ASCII bytes at a time: large texts (snapshots, payloads) are mostly ASCII.
    if (i + 8 <= s.size()) {
      uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    size_t n = valid_sequence_length(s, i, bad_len);
    if (n == 0) return i;
    i += n;
  }
  return i;
}

}  // namespace

bool is_valid(std::string_view s) {
  size_t bad = 0;
  return valid_prefix_length(s, &bad) == s.size();
}

size_t char_length_at(std::string_view s, size_t at) {
  size_t bad = 0;
  return at < s.size() ? valid_sequence_length(s, at, &bad) : 0;
}

std::optional<size_t> invalid_end(std::string_view s) {
  size_t bad = 0;
  const size_t start = valid_prefix_length(s, &bad);
  if (start == s.size()) return std::nullopt;
  // A byte that starts no character is the fault itself; after one that starts a character, the
  // fault is the byte that cannot go on with it, read after the bad bytes before it.
  const auto lead = static_cast<uint8_t>(s[start]);
  const bool starts_a_character = lead >= 0xC2 && lead <= 0xF4;
  return std::min(s.size(), start + bad + (starts_a_character ? 1 : 0));
}

std::string decode_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0, bad = 0;
  while (i < s.size()) {
    size_t n = valid_sequence_length(s, i, &bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(s.data() + i, n);
      i += n;
    }
  }
  return out;
}

bool is_char_boundary(std::string_view s, size_t pos) {
  if (pos == 0 || pos == s.size()) return true;
  if (pos > s.size()) return false;
  return (static_cast<uint8_t>(s[pos]) & 0xC0) != 0x80;
}

size_t floor_char_boundary(std::string_view s, size_t pos) {
  if (pos >= s.size()) return s.size();
  while (pos > 0 && !is_char_boundary(s, pos)) --pos;
  return pos;
}

size_t ceil_char_boundary(std::string_view s, size_t pos) {
  if (pos >= s.size()) return s.size();
  while (pos < s.size() && !is_char_boundary(s, pos)) ++pos;
  return pos;
}

size_t char_count(std::string_view s) {
  size_t n = 0;
  for (char c : s)
    if ((static_cast<uint8_t>(c) & 0xC0) != 0x80) ++n;
  return n;
}

std::string_view truncate_chars(std::string_view s, size_t max_chars) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<uint8_t>(s[i]) & 0xC0) != 0x80) {
      if (count == max_chars) return s.substr(0, i);
      ++count;
    }
  }
  return s;
}

bool is_unicode_whitespace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_start(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t len;
    char32_t c = decode_at(s, i, &len);
    if (!is_unicode_whitespace(c)) break;
    i += len;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    size_t len;
    char32_t c = decode_before(s, end, &len);
    if (!is_unicode_whitespace(c)) break;
    end -= len;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

}  // namespace common::utf8
