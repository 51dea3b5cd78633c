// Reading members of JSON values that come from elsewhere (payloads, replies, event lines) and
// writing optional values into JSON built at run time. None of them throws.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace common {

// The member under key, or none when value is not an object or has no such member.
inline const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto found = value.find(key);
  return found == value.end() ? nullptr : &*found;
}

// The member under key when it is a string, else none.
inline const std::string* string_member(const Json& value, std::string_view key) {
  const Json* found = member(value, key);
  return found && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

// The value's JSON, or null when it is absent.
template <class T>
Json json_or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace common
