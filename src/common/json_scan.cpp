/*
 * Steps through raw JSON text by index, without building a value tree: each skipper takes a
 * position and returns a later or equal one, capped at the text's size when the text runs out.
 * json_object_members chains them to cut an object into names and values, and the key scan picks
 * from that list after checking the text. The value and key_text slices are views into the
 * caller's text, which must outlive them.
 */
#include "common/json_scan.h"

#include "common/json.h"

namespace common {

namespace {

constexpr std::string_view kJsonSpace = " \t\r\n";

}  // namespace

size_t json_text_start(std::string_view text) {
  constexpr std::string_view kMark = "\xEF\xBB\xBF";
  return text.starts_with(kMark) ? kMark.size() : 0;
}

size_t skip_json_string(std::string_view text, size_t i) {
  for (++i; i < text.size(); ++i) {
    if (text[i] == '"') return i + 1;
    if (text[i] == '\\') ++i;
  }
  // A backslash as the last character leaves i one past the end, so the size is returned instead
  // of i.
  return text.size();
}

std::optional<std::string> read_json_string(std::string_view quoted) {
  // A lone quote is both front and back; the size test keeps size() - 2 from wrapping.
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::nullopt;
  if (quoted.find('\\') == std::string_view::npos) return std::string(quoted.substr(1, quoted.size() - 2));
  // An unclosed "a\" passes the quote test above, but its last quote is escaped, so the parser
  // refuses it.
  auto parsed = parse_json(quoted);
  if (!parsed || !parsed->is_string()) return std::nullopt;
  return parsed->get<std::string>();
}

size_t skip_json_space(std::string_view text, size_t i) {
  while (i < text.size() && kJsonSpace.find(text[i]) != std::string_view::npos) ++i;
  return i;
}

size_t skip_json_value(std::string_view text, size_t i) {
  if (i >= text.size()) return text.size();
  if (text[i] == '"') return skip_json_string(text, i);
  if (text[i] != '{' && text[i] != '[') {
    while (i < text.size() && std::string_view(",:{}[] \t\r\n").find(text[i]) == std::string_view::npos) ++i;
    return i;
  }
  // The first character is an opener, so depth is at least 1 before any decrement: [{"a":"]"}]
  // counts 1, 2, 1, 0 and returns 11.
  size_t depth = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      i = skip_json_string(text, i);
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    else if ((c == '}' || c == ']') && --depth == 0) return i + 1;
    ++i;
  }
  return text.size();
}

Result<std::vector<std::optional<std::string>>> scan_json_top_level_strings(std::string_view text,
                                                                           std::span<const std::string_view> keys) {
  TRY(check_json_text(text));
  std::vector<std::optional<std::string>> values(keys.size());
  // Later members overwrite earlier ones: {"a":"x","a":1} leaves none for a.
  for (const JsonMemberText& member : json_object_members(text))
    for (size_t i = 0; i < keys.size(); ++i)
      if (member.key == keys[i])
        values[i] = member.value.starts_with('"') ? read_json_string(member.value) : std::nullopt;
  return values;
}

std::vector<JsonMemberText> json_object_members(std::string_view text) {
  std::vector<JsonMemberText> members;
  size_t i = skip_json_space(text, json_text_start(text));
  if (i >= text.size() || text[i] != '{') return members;
  i = skip_json_space(text, i + 1);
  while (i < text.size() && text[i] == '"') {
    const size_t key_end = skip_json_string(text, i);
    const std::string_view key_text = text.substr(i, key_end - i);
    std::optional<std::string> key = read_json_string(key_text);
    i = skip_json_space(text, key_end);
    if (i >= text.size() || text[i] != ':') return members;
    const size_t value_start = skip_json_space(text, i + 1);
    const size_t value_end = skip_json_value(text, value_start);
    members.push_back({std::move(key), key_text, text.substr(value_start, value_end - value_start)});
    i = skip_json_space(text, value_end);
    if (i >= text.size() || text[i] != ',') return members;
    i = skip_json_space(text, i + 1);
  }
  return members;
}

}  // namespace common
