// Reading the keys of agent run events and payloads.
//
// Events spell one field in several ways (camelCase, snake_case, provider names). The rule for all
// of them: of the keys listed for one field, the first one present in the object decides, whatever
// its value. A present key of the wrong JSON type therefore blocks the later spellings; the field
// then counts as absent for a reader that needs a text.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "common/json.h"

namespace agents {

// The value of the first listed key present in object (a present null counts), or null when none
// is present or object is not an object.
const common::Json* first_present(const common::Json& object, std::initializer_list<std::string_view> keys);

// The first present key's value when it is a JSON string; none when it is absent or of another type.
std::optional<std::string_view> first_present_text(const common::Json& object,
                                                   std::initializer_list<std::string_view> keys);

// The event's "type" when it is a JSON string.
std::optional<std::string_view> event_type_of(const common::Json& event);

// An integer that fits a signed 64-bit value ("timestamp" 1.5 or 2^63 does not).
std::optional<int64_t> as_int64(const common::Json& value);

// The event's "timestamp" when it is such an integer, else now_unix_millis.
int64_t event_time_or(const common::Json& event, int64_t now_unix_millis);

}  // namespace agents
