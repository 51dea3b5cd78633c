// Completing a listed node's payload text from its columns without parsing the whole payload.
//
// Node payloads can carry tool outputs of a quarter megabyte; the listing only needs to set a few
// top-level members, so it scans the object's top level (skipping over nested values and strings)
// and splices the new values in, instead of parsing and re-writing every payload.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"

namespace db {

// Sets each (key, value) member at the top level of a JSON object text: an existing member's value
// is replaced where it stands (its first occurrence), a missing one is appended at the end. Text
// that is not an object, or whose top level cannot be scanned, is returned unchanged. Keys are
// compared with the raw key text.
std::string set_top_level_members(std::string text, const std::vector<std::pair<std::string_view, common::Json>>& members);

// True when some string literal in the JSON text is longer than limit bytes (as written, escapes
// included). Decoding never lengthens a string, so text without such a literal holds no string
// longer than limit; this pass is far cheaper than a parse.
bool has_string_longer_than(std::string_view json_text, size_t limit);

}  // namespace db
