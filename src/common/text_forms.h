// Small forms of free text for checks, messages and log lines.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/utf8.h"

namespace common {

// True when text holds nothing but Unicode white space.
inline bool is_blank(std::string_view text) { return utf8::trim(text).empty(); }

// The text without ASCII white space (space, tab, line feed, carriage return, form feed, vertical
// tab) at either end: for machine-written values such as base64 lines or a URL, where any other
// character is content.
inline std::string_view trim_ascii_space(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// The trimmed text, or none when it is absent or blank.
inline std::optional<std::string> non_blank(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view trimmed = utf8::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The text on one line: each line break ("\n" or "\r") becomes a space, so a value cannot start a
// log line of its own.
inline std::string single_line(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '\n' || c == '\r') c = ' ';
  return out;
}

}  // namespace common
