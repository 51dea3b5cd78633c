// Checking and walking JSON text without building its value. check_json_text is implemented beside
// the parser (common/json.cpp), whose limits and error texts it shares; the skippers
// (common/json_scan.cpp) walk text that may not be JSON at all.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace common {

// Checks JSON text as parse_json reads it (the same limits and error texts) without building its
// value. Memory stays small whatever the text's length and wherever its fault stands: the parser
// reads the text through its check view (common/json_check_view.h), so a long line that fails near
// its end costs no more than one that reads.
Status check_json_text(std::string_view text);

// check_json_text, then the top-level string members named in keys: for each key, the value of its
// last occurrence when that value is a string, else none (none for all when the text is not an
// object). For callers that need a few members of many texts and the whole value of only some.
Result<std::vector<std::optional<std::string>>> scan_json_top_level_strings(std::string_view text,
                                                                           std::span<const std::string_view> keys);

// Where the parser starts reading JSON text: just after one leading UTF-8 byte-order mark, else at
// 0. Only one mark is skipped; a second is a fault of the text, as any other stray character is.
// Parsers and walkers alike are handed the whole text, and a walker of raw JSON text starts here,
// so every reading of one text skips the same mark once: no caller removes a mark itself.
size_t json_text_start(std::string_view text);

// The index of the first character at or after i that is not JSON white space.
size_t skip_json_space(std::string_view text, size_t i);

// The index just after the string whose opening quote is at i (escapes skipped, their contents not
// read); text.size() when it does not end.
size_t skip_json_string(std::string_view text, size_t i);

// A quoted JSON string as written (quotes included) read as the parser reads it; none when it
// does not read as one.
std::optional<std::string> read_json_string(std::string_view quoted);

// The index just after the value that starts at i, in text that need not be valid JSON and is not
// judged: a string ends after its closing quote (escapes skipped, their contents not read), an
// object or array after the bracket that closes it (brackets of either kind counted, strings
// skipped, no depth limit), and anything else at the first white space, comma, colon or bracket.
// text.size() when the value does not end. In valid JSON text this is exactly the value's end.
size_t skip_json_value(std::string_view text, size_t i);

// One member of an object's text: its name read as a JSON string (none when it does not read as
// one), as written, and the text of its value as skip_json_value finds it (not judged).
struct JsonMemberText {
  std::optional<std::string> key;
  std::string_view key_text;  // the quoted name as written
  std::string_view value;
};

// The top-level members of the object whose text starts at the first character after
// json_text_start that is not white space, in text order with repeated keys included; none when the text is not an object. The walk
// stops at the first fault in the object's own structure (a member without a quoted name or a
// colon, a separator that is neither a comma nor the closing brace): the members before it are
// kept.
std::vector<JsonMemberText> json_object_members(std::string_view text);

}  // namespace common
