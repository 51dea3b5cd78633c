// Reading a declared record that the page may send in either of its two JSON forms: an object keyed
// by the record's field names, or an array holding exactly its values in declaration order.
//
//   static constexpr std::array<std::string_view, 3> kKeys = {"sha", "parents", "subject"};
//   auto members = TRY(json_read::RecordMembers::of(value, "LocalCommitImport", kKeys));
//   record.sha = TRY(members.required<std::string>(0));
//   record.subject = TRY(members.optional<std::string>(2));
//   TRY(members.finish());
//
// Errors read as the strict reader's texts: a value that is neither form fails at once with
// "invalid type: {value}, expected struct {Name}"; a mistyped member fails when it is read; a
// missing required key ("missing field `{key}`") or a short array ("invalid length {n}, expected
// struct {Name} with {k} elements") fails the read of that member; a short array whose missing
// members are all optional, and a long array ("invalid length {n}, expected fewer elements in
// array"), fail finish(). Keys that are not the record's are ignored. Duplicate keys are the
// parser's business (common::parse_payload).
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

class RecordMembers {
 public:
  // keys: the record's field names in declaration order (the view must outlive the members).
  static Result<RecordMembers> of(const Json& value, std::string_view record_name,
                                  std::span<const std::string_view> keys);

  // The member at position i (as a key of the object, or index of the array); null when absent.
  const Json* at(size_t i) const { return values_[i]; }

  // A member that must be present (null is read as the type reads null).
  template <class T>
  Result<T> required(size_t i) const {
    if (!values_[i]) return std::unexpected(absent_error(i));
    return read<T>(*values_[i]);
  }

  // A member that may be absent or null: both give nullopt.
  template <class T>
  Result<std::optional<T>> optional(size_t i) const {
    if (!values_[i] || values_[i]->is_null()) return std::optional<T>();
    auto value = read<T>(*values_[i]);
    if (!value) return std::unexpected(value.error());
    return std::optional<T>(std::move(*value));
  }

  // Reads member i into out when it is present and leaves out alone when it is absent: for records
  // whose members are all required but whose missing ones are reported only after every present
  // one was read (finish_all_required()).
  template <class T>
  Status read_present(size_t i, T& out) const {
    if (!values_[i]) return {};
    out = TRY(read<T>(*values_[i]));
    return {};
  }

  // The array's length error, if any; call after every member was read.
  Status finish() const;
  // finish(), then the first member absent from an object ("missing field `{key}`").
  Status finish_all_required() const;

 private:
  std::string absent_error(size_t i) const;

  std::span<const std::string_view> keys_;
  const Json* record_ = nullptr;  // the object or array read
  std::vector<const Json*> values_;
  std::string length_error_;  // array form only
};

}  // namespace json_read
