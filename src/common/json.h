// JSON values, writers and the strict reader.
//
// Json (sorted keys) is for objects built at run time: events, payloads, control lines.
// OrderedJson keeps insertion order and is for declared records whose fields have a fixed order.
//
// The strict reader turns JSON into typed values with the error texts users and callers rely on:
//   "missing field `repoPath`", "duplicate field `x`", "invalid type: integer `5`, expected a string",
//   "invalid value: integer `-1`, expected u32", "invalid length 2, expected ...",
//   "unknown variant `x`, expected one of `a`, `b`, `c`".
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace common {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// A record field's JSON: the value, or null when absent (declared records write every field).
template <class T>
OrderedJson or_null(const std::optional<T>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

// Compact text; never throws (invalid UTF-8 inside strings is replaced with U+FFFD).
std::string to_compact(const Json& value);
std::string to_compact(const OrderedJson& value);
// Pretty text with a two-space indent and no trailing newline; never throws.
std::string to_pretty(const Json& value);
std::string to_pretty(const OrderedJson& value);

// The deepest nesting of arrays and objects any parse below accepts; deeper text fails with
// "recursion limit exceeded at line {l} column {c}" (values from outside are never deep enough to
// exhaust the stack when they are written or walked).
inline constexpr size_t kMaxJsonDepth = 512;

// Every parse below names where the first fault of the text stands: the parser's syntax errors as
// "parse error at line {l}, column {c}: …", its other faults followed by " at line {l} column {c}"
// ("number overflow parsing '1e400' at line 1 column 5").

// Parses JSON text. Duplicate keys: the last one wins (as most readers do).
Result<Json> parse_json(std::string_view text);
// Parses JSON text and refuses duplicate keys in any object with "duplicate field `{key}`".
Result<Json> parse_json_strict(std::string_view text);

// A parse that also reports, for each top-level member of an object, the first duplicated key at
// or below it. Used by the command front doors, which refuse a duplicate only in an argument a
// command actually reads.
struct ParsedPayload {
  Json value;
  // top-level key -> the first key duplicated within that member (the key itself when the
  // top-level key is repeated)
  std::vector<std::pair<std::string, std::string>> duplicates;
  const std::string* duplicate_within(std::string_view top_key) const;
};
Result<ParsedPayload> parse_payload(std::string_view text);

}  // namespace common

namespace json_read {

using common::Json;

template <class T>
struct Tag {};

// How reader messages describe an unexpected value: `string "abc"`, `integer `5``, `floating point `1.5``,
// `boolean `true``, `null`, `map`, `sequence`.
std::string describe(const Json& value);
// The kind of a value alone ("boolean", "integer", "floating point", "string", "sequence", "map",
// "null"): for messages about values that must not be shown, such as secrets.
std::string type_name(const Json& value);
// The texts of a value's faults. Those given the value, object or array at fault also tie the text
// to it (at_value, at_end), so that a reader of JSON text can name where it stands.
std::string invalid_type(const Json& value, std::string_view expected);
std::string invalid_value(const Json& value, std::string_view expected);
std::string missing_field(std::string_view key);
std::string missing_field(const Json& object, std::string_view key);
std::string duplicate_field(std::string_view key);
std::string invalid_length(size_t length, std::string_view expected);
std::string invalid_length(const Json& array, size_t length, std::string_view expected);

// Ties a reader's error text to the value it is about, and returns the text unchanged. While a
// reader of JSON text runs on this thread (common/json_text.h), it notes the value so that the
// text's fault can be placed: at_value where the value stands (the end of a string, number or
// literal; the start of an object or array), at_end at the end of an object or array (a member
// or element it lacks). Otherwise it does nothing.
std::string at_value(const Json& value, std::string message);
std::string at_end(const Json& container, std::string message);
std::string unknown_variant(std::string_view variant, std::initializer_list<std::string_view> expected);
std::string unknown_variant(std::string_view variant, std::span<const std::string_view> expected);
std::string unknown_field(std::string_view field, std::initializer_list<std::string_view> expected);

// Reads a value that must be one of the listed variant names.
Result<std::string> read_variant(const Json& value, std::initializer_list<std::string_view> variants);

// Built-in readers. Records provide `Result<T> read_json(const Json&, json_read::Tag<T>)`, found by ADL.
Result<std::string> read_json(const Json& v, Tag<std::string>);
// A view of the string inside v, valid while v lives: large texts (attachment payloads) are read
// without a copy.
Result<std::string_view> read_json(const Json& v, Tag<std::string_view>);
Result<bool> read_json(const Json& v, Tag<bool>);
Result<int64_t> read_json(const Json& v, Tag<int64_t>);
Result<int32_t> read_json(const Json& v, Tag<int32_t>);
Result<uint64_t> read_json(const Json& v, Tag<uint64_t>);
Result<uint32_t> read_json(const Json& v, Tag<uint32_t>);
Result<uint16_t> read_json(const Json& v, Tag<uint16_t>);
Result<double> read_json(const Json& v, Tag<double>);
Result<Json> read_json(const Json& v, Tag<Json>);

template <class T>
Result<T> read(const Json& v);

template <class T>
Result<std::optional<T>> read_json(const Json& v, Tag<std::optional<T>>) {
  if (v.is_null()) return std::optional<T>();
  auto inner = read<T>(v);
  if (!inner) return std::unexpected(inner.error());
  return std::optional<T>(std::move(*inner));
}

template <class T>
Result<std::vector<T>> read_json(const Json& v, Tag<std::vector<T>>) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.size());
  for (const Json& item : v) {
    auto r = read<T>(item);
    if (!r) return std::unexpected(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

// A JSON object whose values all read as T; anything else fails with "a map" as the expected text.
template <class T>
Result<std::map<std::string, T>> read_json(const Json& v, Tag<std::map<std::string, T>>) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
  std::map<std::string, T> out;
  for (const auto& [key, item] : v.items()) {
    auto r = read<T>(item);
    if (!r) return std::unexpected(r.error());
    out.emplace(key, std::move(*r));
  }
  return out;
}

template <class T>
Result<T> read(const Json& v) {
  return read_json(v, Tag<T>{});
}

// Member access for record readers. Keys may have a second spelling (workspaceId / workspace_id);
// the first spelling present wins.
class Fields {
 public:
  // Fails with "invalid type: {value}, expected {expected}" when value is not an object.
  static Result<Fields> of(const Json& value, std::string_view expected);

  const Json* find(std::string_view key, std::string_view alt = {}) const;

  template <class T>
  Result<T> required(std::string_view key, std::string_view alt = {}) const {
    const Json* v = find(key, alt);
    if (!v) return std::unexpected(missing_field(*object_, key));
    return read<T>(*v);
  }

  // Absent and null both give nullopt.
  template <class T>
  Result<std::optional<T>> optional(std::string_view key, std::string_view alt = {}) const {
    const Json* v = find(key, alt);
    if (!v || v->is_null()) return std::optional<T>();
    auto r = read<T>(*v);
    if (!r) return std::unexpected(r.error());
    return std::optional<T>(std::move(*r));
  }

  template <class T>
  Result<T> or_default(std::string_view key, T fallback, std::string_view alt = {}) const {
    const Json* v = find(key, alt);
    if (!v || v->is_null()) return fallback;
    return read<T>(*v);
  }

  const Json& object() const { return *object_; }

 private:
  explicit Fields(const Json* object) : object_(object) {}
  const Json* object_;
};

}  // namespace json_read
