// The camelCase form of a declared snake_case name: the JSON key of every command argument and of
// the camelCase records. The dispatcher, the record writers and the bindings generator all take
// their keys from here, so the page and the back end cannot spell a key differently.
//
// The name is split at underscores; the first piece stays as it is, every later piece gets its
// first letter upper-cased (ASCII), and the pieces are joined: "max_lines_per_log" gives
// "maxLinesPerLog", "data_base64" "dataBase64", "on_event" "onEvent". Digits and other bytes stay.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace common {

// Writes the camelCase form of name into out (room for name.size() bytes) and returns its length.
constexpr size_t camel_case_into(std::string_view name, char* out) {
  size_t length = 0;
  bool upper_next = false;
  for (char c : name) {
    if (c == '_') {
      upper_next = true;
      continue;
    }
    out[length++] = upper_next && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    upper_next = false;
  }
  return length;
}

inline std::string camel_case(std::string_view name) {
  std::string out(name.size(), '\0');
  out.resize(camel_case_into(name, out.data()));
  return out;
}

}  // namespace common
