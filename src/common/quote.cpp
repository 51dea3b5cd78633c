/*
 * Makes outside text fit for messages by escaping it, cutting it, or both. Cuts are measured in
 * code points by one shared helper, so that no valid UTF-8 character is split. Shortening a whole
 * message goes run by run first and then caps the total.
 */
#include "common/quote.h"

#include <cstdio>

namespace common {

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char escaped[12];
          std::snprintf(escaped, sizeof escaped, "\\u{%x}", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

namespace {

// The byte length of the first max_chars code points of text (all of it when shorter).
size_t prefix_bytes(std::string_view text, size_t max_chars) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // a continuation byte
    // Tested only where a code point starts, so the last one kept is complete: "aéb" with
    // max_chars 2 gives 3 bytes.
    if (chars == max_chars) return i;
    ++chars;
  }
  return text.size();
}

bool is_blank(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

}  // namespace

std::string cut_for_message(std::string_view text, size_t max_chars) {
  const size_t keep = prefix_bytes(text, max_chars);
  if (keep == text.size()) return std::string(text);
  return std::string(text.substr(0, keep)) + "\u2026";
}

std::string quote_for_message(std::string_view text) {
  const size_t keep = prefix_bytes(text, kMaxQuotedChars);
  if (keep == text.size()) return debug_quote(text);
  // Cut before escaping, so that no escape sequence is split and the closing quote is kept.
  return debug_quote(text.substr(0, keep)) + "\u2026";
}

std::string shorten_message(std::string_view message) {
  // Quick answer for the usual short message.
  if (message.size() <= kMaxQuotedChars) return std::string(message);
  std::string out;
  size_t i = 0;
  while (i < message.size()) {
    size_t end = i;
    if (is_blank(message[i])) {
      while (end < message.size() && is_blank(message[end])) ++end;
      // White space is copied unchanged, so line breaks and indentation survive; only the final
      // cut limits it.
      out.append(message.substr(i, end - i));
    } else {
      while (end < message.size() && !is_blank(message[end])) ++end;
      out += cut_for_message(message.substr(i, end - i));
    }
    i = end;
  }
  // Many short words can still add up to a long text, hence this second limit.
  return cut_for_message(out, kMaxMessageChars);
}

std::string debug_optional(const std::optional<std::string>& text) {
  return text ? "Some(" + debug_quote(*text) + ")" : "None";
}

}  // namespace common
