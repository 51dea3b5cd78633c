// A declared record described once, as a table of its fields: the camelCase key, whether the field
// may hold nothing, and how the member is read from and written to JSON. The one table drives the
// record's strict reader and its writer (and can drive any other description of the record).
//
//   struct Pair { std::string name; std::optional<std::string> note; };
//   inline constexpr std::array kPairFields = {json_record::field<&Pair::name>("name"),
//                                              json_record::field<&Pair::note>("note")};
//   Result<Pair> read_json(const Json& v, json_read::Tag<Pair>) { return json_record::read(v, "Pair", kPairFields); }
//   OrderedJson to_json(const Pair& p) { return json_record::write(p, kPairFields); }
//
// Reading takes an object (the normal form) or an array of every field's value in declared order
// (the positional form). An object's keys are visited in ascending byte order (the order the parsed
// object keeps them in); a key that names no field is skipped unread; the first value that does
// not read ends the read with its error. Only when every present key read cleanly is the first
// required field missing, in declared order, reported ("missing field `{key}`"). An array that ends
// early fails with "invalid length {n}, expected struct {Name} with {k} elements" once its elements
// are used up, one with elements left over with "invalid length {n}, expected fewer elements in
// array". Anything else fails with "invalid type: {value}, expected struct {Name}". A field that may
// hold nothing (std::optional) reads null and absence alike as none.
//
// Writing emits every key in declared order; a field without a value is written as null.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace json_read {

// A JSON object whose values all read as T; anything else fails with "a map" as the expected text.
template <class T>
Result<std::map<std::string, T>> read_json(const Json& v, Tag<std::map<std::string, T>>) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
  std::map<std::string, T> out;
  for (const auto& [key, item] : v.items()) out.emplace(key, TRY(read<T>(item)));
  return out;
}

}  // namespace json_read

namespace json_record {

using common::Json;
using common::OrderedJson;

template <class R>
struct Field {
  std::string_view key;
  bool nullable;
  // Reads the member from its JSON value (present, possibly null).
  Status (*read)(const Json& value, R& record);
  OrderedJson (*write)(const R& record);
};

// The JSON of a field's value: texts, lists, maps of texts, nested records (their to_json, found by
// argument-dependent lookup) and optional values (null when empty).
template <class T>
OrderedJson value_json(const T& value);

namespace detail {

template <class M>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
  using Record = R;
  using Type = T;
};

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

template <class T>
struct ValueJson {
  static OrderedJson of(const T& value) {
    if constexpr (std::is_same_v<T, std::string> || std::is_arithmetic_v<T>) {
      return OrderedJson(value);
    } else {
      return to_json(value);
    }
  }
};
template <class T>
struct ValueJson<std::optional<T>> {
  static OrderedJson of(const std::optional<T>& value) { return value ? value_json(*value) : OrderedJson(nullptr); }
};
template <class T>
struct ValueJson<std::vector<T>> {
  static OrderedJson of(const std::vector<T>& values) {
    OrderedJson out = OrderedJson::array();
    for (const T& value : values) out.push_back(value_json(value));
    return out;
  }
};
template <class T>
struct ValueJson<std::map<std::string, T>> {
  static OrderedJson of(const std::map<std::string, T>& values) {
    OrderedJson out = OrderedJson::object();
    for (const auto& [key, value] : values) out[key] = value_json(value);
    return out;
  }
};

}  // namespace detail

template <class T>
OrderedJson value_json(const T& value) {
  return detail::ValueJson<T>::of(value);
}

// The field of a member, read with json_read::read<T> and written with value_json.
template <auto Member>
constexpr auto field(std::string_view key) {
  using Record = typename detail::MemberOf<decltype(Member)>::Record;
  using Type = typename detail::MemberOf<decltype(Member)>::Type;
  return Field<Record>{
      key,
      detail::kIsOptional<Type>,
      [](const Json& value, Record& record) -> Status {
        record.*Member = TRY(json_read::read<Type>(value));
        return {};
      },
      [](const Record& record) { return value_json(record.*Member); },
  };
}

template <class R, size_t N>
Result<R> read(const Json& value, std::string_view name, const std::array<Field<R>, N>& fields) {
  const std::string expected = "struct " + std::string(name);
  R record{};
  if (value.is_object()) {
    std::array<bool, N> seen{};
    for (const auto& [key, member] : value.items()) {
      for (size_t i = 0; i < N; ++i) {
        if (fields[i].key != key) continue;
        TRY(fields[i].read(member, record));
        seen[i] = true;
        break;
      }
    }
    for (size_t i = 0; i < N; ++i)
      if (!seen[i] && !fields[i].nullable) return fail(json_read::missing_field(fields[i].key));
    return record;
  }
  if (value.is_array()) {
    for (size_t i = 0; i < N; ++i) {
      if (i >= value.size())
        return fail(json_read::invalid_length(value.size(), expected + " with " + std::to_string(N) + " elements"));
      TRY(fields[i].read(value[i], record));
    }
    if (value.size() > N) return fail(json_read::invalid_length(value.size(), "fewer elements in array"));
    return record;
  }
  return fail(json_read::invalid_type(value, expected));
}

template <class R, size_t N>
OrderedJson write(const R& record, const std::array<Field<R>, N>& fields) {
  OrderedJson out = OrderedJson::object();
  for (const Field<R>& f : fields) out[std::string(f.key)] = f.write(record);
  return out;
}

}  // namespace json_record
