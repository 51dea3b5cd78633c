// Checking JSON text without building its value. Implemented beside the parser (common/json.cpp),
// whose limits and error texts it shares.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace common {

// Checks JSON text as parse_json reads it (the same limits and error texts) without building the
// value, and reads the top-level string members named in keys: for each key, the value of its last
// occurrence when that value is a string, else none (none for all when the text is not an object).
// For callers that need a few members of many texts and the whole value of only some.
Result<std::vector<std::optional<std::string>>> scan_json_top_level_strings(std::string_view text,
                                                                           std::span<const std::string_view> keys);

}  // namespace common
