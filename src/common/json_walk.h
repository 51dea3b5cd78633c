// One pass over JSON text that tells a visitor where each value, and each object member's name,
// stands in the text: for placing a fault of a value parsed from that text. Each byte is read
// once, whatever the depth, so the cost is that of one more pass over the text.
//
// The visitor describes each value by a node of its own type (Node: copyable, e.g. the parsed
// value the text's value became). For each container the walk asks it for the node of every
// member or element before walking that value:
//   std::optional<Node> member(Node& object, std::string_view name, size_t name_end)
//       name read as the parser reads it; name_end just after the name's closing quote;
//   std::optional<Node> element(Node& array, size_t index)
// and after each value (containers after their members) it reports the value's span:
//   void done(const Node& node, size_t start, size_t end)
// A member or element asked for with none for answer ends the walk.
//
// The text is meant to be the whole text the parser accepted (one leading byte-order mark is
// skipped, as the parser skips it: json_text_start). Other text is not judged: the walk ends at
// the first fault in its structure, and at nesting deeper than kMaxJsonDepth, without reading past
// the end.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "common/json.h"
#include "common/json_scan.h"

namespace common {

namespace json_walk_detail {

// Walks the value at the first character at or after i that is not white space; the index just
// after it, or none when the walk ends early.
template <class Visitor, class Node>
std::optional<size_t> walk_value(std::string_view text, size_t i, Node& node, Visitor& visitor, size_t depth) {
  i = skip_json_space(text, i);
  if (i >= text.size()) return std::nullopt;
  const size_t start = i;
  const char open = text[i];
  if (open != '{' && open != '[') {
    const size_t end = skip_json_value(text, i);
    visitor.done(node, start, end);
    return end;
  }
  if (depth >= kMaxJsonDepth) return std::nullopt;
  const char close = open == '{' ? '}' : ']';
  i = skip_json_space(text, i + 1);
  for (size_t index = 0; i < text.size() && text[i] != close; ++index) {
    std::optional<Node> child;
    if (open == '{') {
      if (text[i] != '"') return std::nullopt;
      const size_t name_end = skip_json_string(text, i);
      const auto name = read_json_string(text.substr(i, name_end - i));
      if (!name) return std::nullopt;
      i = skip_json_space(text, name_end);
      if (i >= text.size() || text[i] != ':') return std::nullopt;
      ++i;
      child = visitor.member(node, *name, name_end);
    } else {
      child = visitor.element(node, index);
    }
    if (!child) return std::nullopt;
    const auto end = walk_value(text, i, *child, visitor, depth + 1);
    if (!end) return std::nullopt;
    i = skip_json_space(text, *end);
    if (i < text.size() && text[i] == ',')
      i = skip_json_space(text, i + 1);
    else if (i >= text.size() || text[i] != close)
      return std::nullopt;
  }
  if (i >= text.size()) return std::nullopt;
  visitor.done(node, start, i + 1);
  return i + 1;
}

}  // namespace json_walk_detail

// Walks the whole text's value, root being its node; false when the walk ended early.
template <class Visitor, class Node>
bool walk_json_text(std::string_view text, Node root, Visitor& visitor) {
  return json_walk_detail::walk_value(text, json_text_start(text), root, visitor, 0).has_value();
}

}  // namespace common
