/*
 * Resolves a record's keys once into pointers to the caller's JSON, so later reads go by position
 * whichever form was sent. A wrong array length does not fail here: it is stored, then reported by
 * a required read of an absent member or by finish().
 */
#include "common/json_record.h"

namespace json_read {

Result<RecordMembers> RecordMembers::of(const Json& value, std::string_view record_name,
                                        std::span<const std::string_view> keys) {
  const std::string expected = "struct " + std::string(record_name);
  RecordMembers members;
  members.keys_ = keys;
  // Only the address is kept, so value must outlive the members.
  members.record_ = &value;
  if (value.is_object()) {
    for (std::string_view key : keys) {
      auto it = value.find(key);
      members.values_.push_back(it == value.end() ? nullptr : &*it);
    }
    return members;
  }
  if (!value.is_array()) return fail(invalid_type(value, expected));
  // Two keys and a one-element array give {&value[0], nullptr}: one slot per key, as for objects.
  for (size_t i = 0; i < keys.size(); ++i) members.values_.push_back(i < value.size() ? &value[i] : nullptr);
  if (value.size() < keys.size())
    members.length_error_ =
        invalid_length(value, value.size(), expected + " with " + std::to_string(keys.size()) + " elements");
  else if (value.size() > keys.size())
    members.length_error_ = invalid_length(value, value.size(), "fewer elements in array");
  return members;
}

std::string RecordMembers::absent_error(size_t i) const {
  if (!length_error_.empty()) return length_error_;
  return missing_field(*record_, keys_[i]);
}

Status RecordMembers::finish() const {
  if (!length_error_.empty()) return fail(length_error_);
  return {};
}

Status RecordMembers::finish_all_required() const {
  TRY(finish());
  // A short array already failed in finish(), so a null slot here means an object lacks the key.
  for (size_t i = 0; i < values_.size(); ++i)
    if (!values_[i]) return fail(missing_field(*record_, keys_[i]));
  return {};
}

}  // namespace json_read
