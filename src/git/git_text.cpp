/*
 * Cuts git's text output into lines, fields and words, and checks object ids and numbers found in
 * it. The string_view results point into the caller's text, which must outlive them, while the
 * std::string results are copies.
 */
#include "git/git_text.h"

#include <cctype>
#include <charconv>

#include "common/utf8.h"

namespace git_workspace {

std::string_view first_line(std::string_view text) {
  size_t end = text.find('\n');
  // Without a line end the text comes back whole, so "a\r" keeps its "\r" while "a\r\n" gives "a".
  if (end == std::string_view::npos) return text;
  std::string_view line = text.substr(0, end);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

std::vector<std::string_view> split_all(std::string_view text, char sep) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (size_t pos; (pos = text.find(sep, start)) != std::string_view::npos; start = pos + 1)
    fields.push_back(text.substr(start, pos - start));
  // The tail is added even when empty: "a,b," split at ',' gives "a", "b" and "".
  fields.push_back(text.substr(start));
  return fields;
}

std::vector<std::string_view> split_words(std::string_view text) {
  // std::isspace is undefined for negative values other than EOF, which a non-ASCII byte can be as
  // a plain char.
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && space(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !space(text[i])) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

std::string trimmed(std::string_view text) { return std::string(common::utf8::trim(text)); }

bool is_object_id(std::string_view text) {
  if (text.size() != 40 && text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::vector<std::string> non_blank_lines(std::string_view text) {
  std::vector<std::string> lines;
  for (std::string_view line : split_lines(text))
    if (!common::utf8::trim(line).empty()) lines.emplace_back(line);
  return lines;
}

std::optional<uint64_t> parse_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first non-digit, so "12a" is caught by the end check, and
  // 18446744073709551616 by ec.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace git_workspace
