#include "common/json_text.h"

#include <algorithm>
#include <set>
#include <utility>

#include "common/json_members.h"
#include "common/json_scan.h"

namespace json_read {

namespace {

// The reader of JSON text running on this thread, if any: errors tie themselves to it only while
// it runs, so reading values that were not parsed from text costs nothing more.
thread_local TextFaults* t_text_faults = nullptr;

struct Span {
  size_t start, end;
};

size_t offset_in(std::string_view text, std::string_view part) { return static_cast<size_t>(part.data() - text.data()); }

// Walks valid JSON text beside the value parsed from it and finds where target stands. A key
// given twice maps both occurrences to the one member the parsed value kept, the later last, so
// the span found is that of the occurrence the value holds.
class SpanFinder {
 public:
  SpanFinder(std::string_view text, const Json* target) : text_(text), target_(target) {}

  std::optional<Span> find(const Json& root) {
    walk(0, &root);
    return found_;
  }

 private:
  size_t walk(size_t i, const Json* mirror) {
    i = common::skip_json_space(text_, i);
    const size_t start = i;
    const size_t end = common::skip_json_value(text_, i);
    if (i < text_.size() && text_[i] == '{') {
      const auto members = common::json_object_members(text_.substr(i, end - i));
      for (const auto& member : members) {
        const Json* child = mirror && member.key ? common::member(*mirror, *member.key) : nullptr;
        walk(offset_in(text_, member.value), child);
      }
    } else if (i < text_.size() && text_[i] == '[') {
      size_t k = common::skip_json_space(text_, i + 1), index = 0;
      while (k < end && text_[k] != ']') {
        const Json* child = mirror && mirror->is_array() && index < mirror->size() ? &(*mirror)[index] : nullptr;
        k = common::skip_json_space(text_, walk(k, child));
        if (k < end && text_[k] == ',') k = common::skip_json_space(text_, k + 1);
        ++index;
      }
    }
    if (mirror == target_) found_ = Span{start, end};
    return end;
  }

  std::string_view text_;
  const Json* target_;
  std::optional<Span> found_;
};

// The end of the second occurrence's name of a key repeated within one object, the first in text
// order: any key of any object, or only key in the objects at path.
class RepeatFinder {
 public:
  explicit RepeatFinder(std::string_view text) : text_(text) {}

  std::optional<size_t> any(std::string_view value) {
    value.remove_prefix(std::min(common::skip_json_space(value, 0), value.size()));
    if (value.starts_with('[')) return in_array(value);
    const auto members = common::json_object_members(value);
    std::set<std::string_view> seen;
    for (const auto& member : members) {
      if (member.key && !seen.insert(*member.key).second) return end_of(member.key_text);
      if (auto nested = any(member.value)) return nested;
    }
    return std::nullopt;
  }

  std::optional<size_t> at(std::string_view value, std::span<const std::string_view> path, std::string_view key) {
    const auto members = common::json_object_members(value);
    bool seen = false;
    for (const auto& member : members) {
      if (path.empty()) {
        if (member.key == key && std::exchange(seen, true)) return end_of(member.key_text);
      } else if (member.key == path.front()) {
        if (auto nested = at(member.value, path.subspan(1), key)) return nested;
      }
    }
    return std::nullopt;
  }

 private:
  std::optional<size_t> in_array(std::string_view array) {
    size_t k = common::skip_json_space(array, 1);
    while (k < array.size() && array[k] != ']') {
      const size_t end = common::skip_json_value(array, k);
      const std::string_view element = array.substr(k, end - k);
      if (auto nested = any(element)) return nested;
      k = common::skip_json_space(array, end);
      if (k < array.size() && array[k] == ',') k = common::skip_json_space(array, k + 1);
    }
    return std::nullopt;
  }

  size_t end_of(std::string_view part) const { return offset_in(text_, part) + part.size(); }

  std::string_view text_;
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

Result<Json> parse_text_strict(std::string_view text) {
  auto strict = common::parse_json_strict(text);
  // Only text that parses (repeated keys kept) fails the strict parse for a repeated key; text that
  // does not parse already has the parser's position in its message.
  if (strict || !common::parse_json(text)) return strict;
  if (auto repeat = RepeatFinder(text).any(text)) return fail(strict.error() + text_position(text, *repeat));
  return strict;
}

std::optional<size_t> repeated_key_end(std::string_view text, std::span<const std::string_view> path,
                                       std::string_view key) {
  return RepeatFinder(text).at(text, path, key);
}

TextFaults::TextFaults() : outer_(t_text_faults) { t_text_faults = this; }
TextFaults::~TextFaults() { t_text_faults = outer_; }

void TextFaults::note(const Json& value, Place place, const std::string& message) {
  notes_.push_back({&value, place, message});
}

std::string TextFaults::placed(std::string message, const Json& value, std::string_view text) const {
  auto note = std::find_if(notes_.rbegin(), notes_.rend(), [&](const Note& n) { return n.message == message; });
  size_t offset = end_of_last_character(text);
  if (note != notes_.rend())
    if (auto span = SpanFinder(text, note->value).find(value)) {
      const bool scalar = !note->value->is_object() && !note->value->is_array();
      offset = note->place == Place::at_end || scalar ? span->end : span->start;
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
