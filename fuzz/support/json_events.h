// A base for the oracles that read JSON text apart from the code under test, through the JSON
// library's event parser (iterative, so any nesting is read): every scalar is accepted and a
// syntax error ends the reading; the containers and keys are the oracle's own.
#pragma once

#include <string>

#include "common/json.h"

namespace fuzz {

struct JsonEvents : nlohmann::json_sax<common::Json> {
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  // Reads text with this oracle; false when it is not one JSON value. The event parser stops at a
  // NUL byte as at the end of the text, so text holding one is not JSON here either.
  bool read(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return false;
    try {
      return common::Json::sax_parse(text.begin(), text.end(), this);
    } catch (const common::Json::exception&) {
      return false;
    }
  }
};

}  // namespace fuzz
