/*
 * Turns a path's raw bytes into text, either decoded lossily or quoted with escapes. The quoted
 * form walks the bytes one UTF-8 character at a time, so that bytes which form no character stay
 * visible as escapes.
 */
#include "runtime/path_text.h"

#include <cstdio>

#include "common/utf8.h"

namespace path_text {

std::string lossy(const std::filesystem::path& path) { return common::utf8::decode_lossy(path.native()); }

namespace {

// Length of the well-formed UTF-8 character starting at text[i], or 0 when the bytes there are not one.
size_t valid_char_length(const std::string& text, size_t i) {
  // The shortest valid prefix is exactly one character; a sequence cut off by the end of the text
  // gives 0.
  for (size_t len = 1; len <= 4 && i + len <= text.size(); ++len)
    if (common::utf8::is_valid(std::string_view(text).substr(i, len))) return len;
  return 0;
}

}  // namespace

std::string quoted(const std::filesystem::path& path) {
  const std::string& text = path.native();
  std::string out = "\"";
  char buf[16];
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t len = valid_char_length(text, i);
    // Only one byte is consumed, so decoding resumes at the very next one: FF followed by 'a'
    // gives \xFFa.
    if (len == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
      ++i;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.append(text, i, len);
        }
    }
    i += len;
  }
  out += "\"";
  return out;
}

}  // namespace path_text
