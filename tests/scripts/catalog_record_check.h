// The model catalogue record as its readers take it: exactly the 23 camelCase keys in the declared
// order, each with its JSON type (nullable where the record allows null).
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace catalog_record_check {

// Checks the shape of a model record against one table. fields() holds the expected keys, each
// with a Kind, in the order they must appear; expect_record walks the record and the table side by
// side, and fits decides whether a value has the JSON type its Kind allows. Adding, moving or
// dropping a key is a change to that table alone. A failure prints the whole record.
enum class Kind { string, string_list, boolean, nullable_string, nullable_boolean, int64, nullable_uint };

struct Field {
  const char* key;
  Kind kind;
};

inline const std::vector<Field>& fields() {
  static const std::vector<Field> f = {
      {"provider", Kind::string},          {"canonicalModelId", Kind::string},       {"cliModelId", Kind::string},
      {"name", Kind::string},              {"description", Kind::string},            {"supportedReasoningEfforts", Kind::string_list},
      {"defaultReasoningEffort", Kind::nullable_string}, {"inputModalities", Kind::string_list}, {"outputModalities", Kind::string_list},
      {"hidden", Kind::boolean},           {"isDefault", Kind::nullable_boolean},    {"status", Kind::nullable_string},
      {"isFree", Kind::nullable_boolean},  {"sourceVersion", Kind::nullable_string}, {"checkedAt", Kind::int64},
      {"upstreamProviderId", Kind::nullable_string}, {"providerName", Kind::nullable_string}, {"reasoning", Kind::nullable_boolean},
      {"attachment", Kind::nullable_boolean}, {"toolCall", Kind::nullable_boolean}, {"contextWindow", Kind::nullable_uint},
      {"maxOutputTokens", Kind::nullable_uint}, {"releaseDate", Kind::nullable_string},
  };
  return f;
}

inline bool fits(const nlohmann::json& v, Kind kind) {
  switch (kind) {
    case Kind::string: return v.is_string();
    case Kind::string_list:
      if (!v.is_array()) return false;
      // An empty array passes; one element of another type fails the whole list.
      for (const auto& e : v)
        if (!e.is_string()) return false;
      return true;
    case Kind::boolean: return v.is_boolean();
    case Kind::nullable_string: return v.is_null() || v.is_string();
    case Kind::nullable_boolean: return v.is_null() || v.is_boolean();
    case Kind::int64: return v.is_number_integer();
    // A parsed 5 is stored as unsigned and passes; -1 is a signed integer and fails on its sign,
    // and 5.0 is a float and fails.
    case Kind::nullable_uint: return v.is_null() || v.is_number_unsigned() || (v.is_number_integer() && v.get<long long>() >= 0);
  }
  return false;
}

// Checks one record as written in a catalogue line (ordered JSON keeps the key order of the text).
inline void expect_record(const nlohmann::ordered_json& record) {
  ASSERT_TRUE(record.is_object()) << record.dump();
  // Equal sizes keep fields()[i] in range in the loop below.
  ASSERT_EQ(record.size(), fields().size()) << record.dump();
  size_t i = 0;
  for (auto it = record.begin(); it != record.end(); ++it, ++i) {
    ASSERT_EQ(it.key(), fields()[i].key) << record.dump();
    // fits takes plain json, so the ordered value is written out and parsed again.
    EXPECT_TRUE(fits(nlohmann::json::parse(it.value().dump()), fields()[i].kind)) << it.key() << " in " << record.dump();
  }
}

}  // namespace catalog_record_check
