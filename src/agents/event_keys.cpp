/*
 * Looks up JSON members under alternative spellings and checks their type before reading them. The
 * pointers and text views returned point into the given object, which must outlive them unchanged.
 */
#include "agents/event_keys.h"

#include <limits>

namespace agents {

using common::Json;

const Json* first_present(const Json& object, std::initializer_list<std::string_view> keys) {
  if (!object.is_object()) return nullptr;
  for (std::string_view key : keys) {
    auto it = object.find(key);
    if (it != object.end()) return &*it;
  }
  return nullptr;
}

std::optional<std::string_view> first_present_text(const Json& object, std::initializer_list<std::string_view> keys) {
  const Json* value = first_present(object, keys);
  if (!value || !value->is_string()) return std::nullopt;
  return std::string_view(value->get_ref<const std::string&>());
}

std::optional<std::string_view> event_type_of(const Json& event) { return first_present_text(event, {"type"}); }

std::optional<int64_t> as_int64(const Json& value) {
  // Unsigned is tested first because is_number_integer() is also true for unsigned values:
  // 9223372036854775808 would otherwise reach the signed read and come out negative.
  if (value.is_number_unsigned()) {
    uint64_t v = value.get<uint64_t>();
    if (v > uint64_t(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return int64_t(v);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  return std::nullopt;
}

int64_t event_time_or(const Json& event, int64_t now_unix_millis) {
  const Json* ts = first_present(event, {"timestamp"});
  if (!ts) return now_unix_millis;
  return as_int64(*ts).value_or(now_unix_millis);
}

}  // namespace agents
