#include "common/json_text.h"

#include <algorithm>
#include <set>
#include <utility>

#include "common/json_members.h"
#include "common/utf8.h"
#include "common/json_walk.h"

namespace json_read {

namespace {

// The reader of JSON text running on this thread, if any: errors tie themselves to it only while
// it runs, so reading values that were not parsed from text costs nothing more.
thread_local TextFaults* t_text_faults = nullptr;

struct Span {
  size_t start, end;
};

// Finds where target stands in the text a value was parsed from, walking the text beside the
// value. A key given twice maps both occurrences to the one member the parsed value kept, the
// later last, so the span found is that of the occurrence the value holds.
struct SpanFinder {
  using Node = const Json*;  // the parsed value a text's value became; none outside it

  const Json* target;
  std::optional<Span> found;

  std::optional<Node> member(Node object, std::string_view name, size_t) {
    return object ? common::member(*object, name) : nullptr;
  }
  std::optional<Node> element(Node array, size_t index) {
    return array && array->is_array() && index < array->size() ? &(*array)[index] : nullptr;
  }
  void done(Node value, size_t start, size_t end) {
    if (value == target) found = Span{start, end};
  }
};

// Finds the first key, in text order, repeated within one object of any depth.
struct AnyRepeat {
  using Node = std::set<std::string, std::less<>>;  // an object's names so far

  std::optional<size_t> found;

  std::optional<Node> member(Node& names, std::string_view name, size_t name_end) {
    if (names.emplace(name).second) return Node{};
    found = name_end;
    return std::nullopt;  // the first repeat ends the walk
  }
  std::optional<Node> element(Node&, size_t) { return Node{}; }
  void done(const Node&, size_t, size_t) {}
};

// Finds the first repeat of key within the objects reached from the top-level object through the
// members named in path.
struct RepeatAtPath {
  struct Node {
    size_t depth;  // how many of path's names lead here; npos off the path
    bool seen = false;
  };
  static constexpr size_t kOffPath = std::string_view::npos;

  std::span<const std::string_view> path;
  std::string_view key;
  std::optional<size_t> found;

  std::optional<Node> member(Node& object, std::string_view name, size_t name_end) {
    if (object.depth == path.size() && name == key && std::exchange(object.seen, true)) {
      found = name_end;
      return std::nullopt;  // the first repeat ends the walk
    }
    const bool on_path = object.depth < path.size() && name == path[object.depth];
    return Node{on_path ? object.depth + 1 : kOffPath};
  }
  std::optional<Node> element(Node&, size_t) { return Node{kOffPath}; }
  void done(const Node&, size_t, size_t) {}
};

size_t end_of_last_character(std::string_view text) {
  const size_t last = text.find_last_not_of(" \t\r\n");
  return last == std::string_view::npos ? 0 : last + 1;
}

}  // namespace

std::string text_position(std::string_view text, size_t offset) {
  const std::string_view read = text.substr(0, std::min(offset, text.size()));
  const size_t line = static_cast<size_t>(std::count(read.begin(), read.end(), '\n')) + 1;
  const size_t last_break = read.rfind('\n');
  const size_t column = last_break == std::string_view::npos ? read.size() : read.size() - last_break - 1;
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

Status check_utf8_text(std::string_view text) {
  if (const auto end = common::utf8::invalid_end(text))
    return fail("stream did not contain valid UTF-8" + text_position(text, *end));
  return {};
}

Result<Json> parse_text_strict(std::string_view text) {
  auto strict = common::parse_json_strict(text);
  // Only text that parses (repeated keys kept) fails the strict parse for a repeated key; text that
  // does not parse already has the parser's position in its message.
  if (strict || !common::parse_json(text)) return strict;
  AnyRepeat repeat;
  common::walk_json_text(text, AnyRepeat::Node{}, repeat);
  if (repeat.found) return fail(strict.error() + text_position(text, *repeat.found));
  return strict;
}

std::optional<size_t> repeated_key_end(std::string_view text, std::span<const std::string_view> path,
                                       std::string_view key) {
  RepeatAtPath repeat{path, key, std::nullopt};
  common::walk_json_text(text, RepeatAtPath::Node{0}, repeat);
  return repeat.found;
}

TextFaults::TextFaults() : outer_(t_text_faults) { t_text_faults = this; }
TextFaults::~TextFaults() { t_text_faults = outer_; }

void TextFaults::note(const Json& value, Place place, const std::string& message) {
  notes_.push_back({&value, place, message});
}

std::string TextFaults::placed(std::string message, const Json& value, std::string_view text) const {
  auto note = std::find_if(notes_.rbegin(), notes_.rend(), [&](const Note& n) { return n.message == message; });
  size_t offset = end_of_last_character(text);
  if (note != notes_.rend()) {
    SpanFinder finder{note->value, std::nullopt};
    common::walk_json_text(text, &value, finder);
    if (const auto span = finder.found) {
      const bool scalar = !note->value->is_object() && !note->value->is_array();
      offset = note->place == Place::at_end || scalar ? span->end : span->start;
    }
  }
  return std::move(message) + text_position(text, offset);
}

std::string at_value(const Json& value, std::string message) {
  if (t_text_faults) t_text_faults->note(value, TextFaults::Place::at_value, message);
  return message;
}

std::string at_end(const Json& container, std::string message) {
  if (t_text_faults) t_text_faults->note(container, TextFaults::Place::at_end, message);
  return message;
}

}  // namespace json_read
