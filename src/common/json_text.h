// Reading typed values from JSON text. The error texts are the strict reader's (common/json.h),
// each followed by where in the text its fault stands: " at line {l} column {c}", the line counted
// from 1 and the column being the number of bytes of that line that were read when reading
// stopped. Where reading stops:
//   - a value of the wrong type or value: just after a string, number or literal, just before an
//     object or array (json_read::at_value);
//   - a missing field, a short or long array: just after the object's or array's closing bracket
//     (json_read::at_end);
//   - a repeated key: just after the second occurrence's closing quote;
//   - text that is not JSON: the parser's own position, already in its text;
//   - a fault no value was tied to: just after the last character of the text that is not white
//     space.
// Errors about JSON values that were not read from text (command arguments, parsed reply lines)
// carry no position; their readers are json_read::read and the record readers.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace json_read {

// " at line {l} column {c}" for the place just after the first offset bytes of text.
std::string text_position(std::string_view text, size_t offset);

// Succeeds for well-formed UTF-8 text; else fails with "stream did not contain valid UTF-8" and
// where the first invalid byte stands (" at line {l} column {c}", that byte read): for readers of a
// file's JSON text, which judge its encoding before the parser sees it.
Status check_utf8_text(std::string_view text);

// Parses text as common::parse_json_strict does (a key repeated within any object is refused); a
// repeated key's "duplicate field `{key}`" carries its position.
Result<Json> parse_text_strict(std::string_view text);

// The place just after the second occurrence's name of key within one object: the object reached
// from the top-level object through the members named in path, in turn (every occurrence of each),
// the first such repeat in text order; none when there is none. For readers whose text is parsed
// with repeated keys kept (common::parse_payload) and that refuse only some of them.
std::optional<size_t> repeated_key_end(std::string_view text, std::span<const std::string_view> path,
                                       std::string_view key);

// Collects, while it lives, the values this thread's reader errors are tied to (at_value, at_end),
// and places an error text in the text those values were parsed from. One per text read; nested
// ones hide the outer one until they end.
class TextFaults {
 public:
  TextFaults();
  ~TextFaults();
  TextFaults(const TextFaults&) = delete;
  TextFaults& operator=(const TextFaults&) = delete;

  // message followed by its position in text, value being what was parsed from text: the value
  // the last error text equal to message was tied to, else the end of the text.
  std::string placed(std::string message, const Json& value, std::string_view text) const;

  enum class Place { at_value, at_end };
  void note(const Json& value, Place place, const std::string& message);

 private:
  struct Note {
    const Json* value;
    Place place;
    std::string message;
  };
  std::vector<Note> notes_;
  TextFaults* outer_;
};

// Reads T from value, which was parsed from text; a failure's text carries its position.
template <class T>
Result<T> read_parsed_text(const Json& value, std::string_view text) {
  TextFaults faults;
  auto read_value = read<T>(value);
  if (!read_value) return fail(faults.placed(std::move(read_value.error()), value, text));
  return read_value;
}

// Parses text with parse_text_strict and reads T from it; every failure carries its position.
template <class T>
Result<T> read_text(std::string_view text) {
  const Json value = TRY(parse_text_strict(text));
  return read_parsed_text<T>(value, text);
}

}  // namespace json_read
