#include "common/json.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <set>

#include "common/json_check_view.h"
#include "common/json_scan.h"
#include "common/json_text.h"
#include "common/quote.h"

namespace common {
namespace {

template <class J>
std::string dump(const J& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
}

// The parser's message without the "[json.exception.parse_error.101] " it starts with: users need
// only the rest.
std::string_view without_exception_prefix(std::string_view what) {
  if (!what.empty() && what.front() == '[') {
    size_t close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return what;
}

std::string strip_exception_prefix(std::string_view what) {
  // Short: its "last read: '…'" quotes the offending text, which may be a whole line of any size.
  return shorten_message(without_exception_prefix(what));
}

// A fault the parser reports, as users read it. The parser's own syntax errors say where they
// stand; the others it reports ("number overflow parsing '1e400'") are placed here at the byte
// offset where reading stopped.
std::string parse_fault_text(std::string_view text, std::size_t offset, const nlohmann::detail::exception& error) {
  std::string message = strip_exception_prefix(error.what());
  if (dynamic_cast<const nlohmann::detail::parse_error*>(&error)) return message;
  return message + json_read::text_position(text, offset);
}

// The same for a fault met reading text through its check view, after `read` bytes of the view:
// the parser's place is turned back into the text's before the message is made short, so that the
// message is the one the text itself gives.
std::string checked_fault_text(std::string_view text, const JsonCheckView& view, std::size_t read,
                               const nlohmann::detail::exception& error) {
  if (!dynamic_cast<const nlohmann::detail::parse_error*>(&error))
    return strip_exception_prefix(error.what()) + json_read::text_position(text, view.text_offset(read));
  // "parse error at line {l}, column {c}: …"
  std::string message(without_exception_prefix(error.what()));
  constexpr std::string_view kColumn = ", column ";
  const size_t label = message.starts_with("parse error at line ") ? message.find(kColumn) : std::string::npos;
  if (label != std::string::npos) {
    const size_t start = label + kColumn.size();
    const size_t end = std::min(message.find_first_not_of("0123456789", start), message.size());
    if (end > start)
      message.replace(start, end - start, std::to_string(view.text_column(read, std::stoull(message.substr(start, end - start)))));
  }
  return shorten_message(message);
}

// Builds the parsed value as the library's own parser does, and notes keys repeated within one
// object: the first one in the text, and for each top-level member the first one at or below it.
// The map insertion that stores a member already tells whether it was there, so the check costs
// nothing beyond the plain parse. A repeated key keeps its last value.
class ValueBuilder {
 public:
  explicit ValueBuilder(std::string_view text) : text_(text) {}

  bool null() { return put(nullptr), true; }
  bool boolean(bool value) { return put(value), true; }
  bool number_integer(Json::number_integer_t value) { return put(value), true; }
  bool number_unsigned(Json::number_unsigned_t value) { return put(value), true; }
  bool number_float(Json::number_float_t value, const Json::string_t&) { return put(value), true; }
  bool string(Json::string_t& value) { return put(std::move(value)), true; }
  bool binary(Json::binary_t& value) { return put(Json::binary(std::move(value))), true; }
  bool start_object(std::size_t) { return open_.push_back(put(Json::value_t::object)), true; }
  bool end_object() { return open_.pop_back(), true; }
  bool start_array(std::size_t) { return open_.push_back(put(Json::value_t::array)), true; }
  bool end_array() { return open_.pop_back(), true; }
  bool key(Json::string_t& name) {
    if (open_.size() == 1) top_key_ = name;
    auto& members = open_.back()->get_ref<Json::object_t&>();
    auto [member, inserted] = members.try_emplace(std::move(name));
    if (!inserted) note_repeat(member->first);
    member_ = &member->second;
    return true;
  }
  bool parse_error(std::size_t offset, const std::string&, const nlohmann::detail::exception& error) {
    error_ = parse_fault_text(text_, offset, error);
    return false;
  }

  const std::optional<std::string>& error() const { return error_; }
  Json take_value() { return std::move(root_); }
  const std::optional<std::string>& first_repeat() const { return first_repeat_; }
  std::vector<std::pair<std::string, std::string>> take_repeats() { return std::move(repeats_); }

 private:
  template <class V>
  Json* put(V&& value) {
    if (open_.empty()) {
      root_ = Json(std::forward<V>(value));
      return &root_;
    }
    if (open_.back()->is_array()) {
      auto& items = open_.back()->get_ref<Json::array_t&>();
      items.emplace_back(std::forward<V>(value));
      return &items.back();
    }
    *member_ = Json(std::forward<V>(value));
    return member_;
  }

  void note_repeat(const std::string& key) {
    if (!first_repeat_) first_repeat_ = key;
    for (const auto& repeat : repeats_)
      if (repeat.first == top_key_) return;
    repeats_.emplace_back(top_key_, key);
  }

  Json root_;
  std::string_view text_;
  std::vector<Json*> open_;
  Json* member_ = nullptr;
  std::string top_key_;  // the top-level member being read
  std::optional<std::string> error_, first_repeat_;
  std::vector<std::pair<std::string, std::string>> repeats_;
};

// Refuses, before the parser sees it, text nested deeper than kMaxJsonDepth (the parser itself is
// iterative, but writing, comparing and walking a parsed value recurse once per level, so a value
// parsed from outside must never be deep enough to exhaust the stack) and text holding a NUL byte,
// which JSON never holds and at which the parser would stop reading, accepting "{}\0junk" as "{}".
// A raw control character inside a string is a fault the parser meets before anything after it,
// so the check leaves the rest to the parser, which names that first fault where it stands.
// One pass, no allocation.
Status check_text_shape(std::string_view text) {
  if (const size_t nul = text.find('\0'); nul != std::string_view::npos) {
    const std::string_view before = text.substr(0, nul);
    const size_t last_break = before.rfind('\n');
    const size_t column = last_break == std::string_view::npos ? nul + 1 : nul - last_break;
    return fail("parse error at line " + std::to_string(std::count(before.begin(), before.end(), '\n') + 1) +
                ", column " + std::to_string(column) + ": a NUL byte cannot be part of JSON text");
  }
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      const size_t at = c == '\\' ? ++i : i;  // an escaped character is still the string's
      if (at < text.size() && static_cast<unsigned char>(text[at]) < 0x20) return {};
      if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '{':
      case '[':
        if (++depth > kMaxJsonDepth) return fail("recursion limit exceeded" + json_read::text_position(text, i + 1));
        break;
      case '}':
      case ']':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return {};
}

// Follows a check without building anything (the text read through its check view).
class CheckOnly {
 public:
  CheckOnly(std::string_view text, const JsonCheckView& view) : text_(text), view_(view) {}

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(Json::number_integer_t) { return true; }
  bool number_unsigned(Json::number_unsigned_t) { return true; }
  bool number_float(Json::number_float_t, const Json::string_t&) { return true; }
  bool string(Json::string_t&) { return true; }
  bool binary(Json::binary_t&) { return true; }
  bool start_object(std::size_t) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  bool key(Json::string_t&) { return true; }
  bool parse_error(std::size_t read, const std::string&, const nlohmann::detail::exception& error) {
    error_ = checked_fault_text(text_, view_, read, error);
    return false;
  }

  const std::optional<std::string>& error() const { return error_; }

 private:
  std::string_view text_;
  const JsonCheckView& view_;
  std::optional<std::string> error_;
};

// Checks text's shape and has the parser read the bytes from first to last (the text, or its check
// view) into sax, which notes its first fault as error().
template <class Sax, class Bytes>
Status parse_checked(std::string_view text, Bytes first, Bytes last, Sax& sax) {
  TRY(check_text_shape(text));
  try {
    if (!Json::sax_parse(first, last, &sax)) return fail(sax.error().value_or("parse error"));
  } catch (const Json::exception& e) {
    return fail(strip_exception_prefix(e.what()));
  }
  return {};
}

template <class Sax>
Status parse_checked(std::string_view text, Sax& sax) {
  return parse_checked(text, text.begin(), text.end(), sax);
}

}  // namespace

Status check_json_text(std::string_view text) {
  const JsonCheckView view(text);
  CheckOnly check(text, view);
  return parse_checked(text, view.begin(), view.end(), check);
}

std::string to_compact(const Json& value) { return dump(value, -1); }
std::string to_compact(const OrderedJson& value) { return dump(value, -1); }
std::string to_pretty(const Json& value) { return dump(value, 2); }
std::string to_pretty(const OrderedJson& value) { return dump(value, 2); }

Result<Json> parse_json(std::string_view text) {
  ValueBuilder builder(text);
  TRY(parse_checked(text, builder));
  return builder.take_value();
}

Result<ParsedPayload> parse_payload(std::string_view text) {
  ValueBuilder builder(text);
  TRY(parse_checked(text, builder));
  return ParsedPayload{builder.take_value(), builder.take_repeats()};
}

Result<Json> parse_json_strict(std::string_view text) {
  ValueBuilder builder(text);
  TRY(parse_checked(text, builder));
  if (builder.first_repeat()) return std::unexpected(json_read::duplicate_field(*builder.first_repeat()));
  return builder.take_value();
}

const std::string* ParsedPayload::duplicate_within(std::string_view top_key) const {
  for (const auto& d : duplicates)
    if (d.first == top_key) return &d.second;
  return nullptr;
}

}  // namespace common

namespace json_read {
namespace {

std::string one_of(std::span<const std::string_view> names) {
  std::string out;
  size_t i = 0;
  switch (names.size()) {
    case 0:
      return "there are no variants";
    case 1:
      return "expected `" + std::string(*names.begin()) + "`";
    case 2:
      return "expected `" + std::string(*names.begin()) + "` or `" + std::string(*(names.begin() + 1)) + "`";
    default:
      out = "expected one of ";
      for (std::string_view n : names) out += (i++ ? ", `" : "`") + std::string(n) + "`";
      return out;
  }
}

template <class Int>
Result<Int> read_integer(const Json& v, std::string_view name) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<Int>::max())) return std::unexpected(invalid_value(v, name));
    return static_cast<Int>(u);
  }
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    if constexpr (std::is_unsigned_v<Int>) {
      if (i < 0 || static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<Int>::max()))
        return std::unexpected(invalid_value(v, name));
    } else {
      if (i < static_cast<int64_t>(std::numeric_limits<Int>::min()) ||
          i > static_cast<int64_t>(std::numeric_limits<Int>::max()))
        return std::unexpected(invalid_value(v, name));
    }
    return static_cast<Int>(i);
  }
  return std::unexpected(invalid_type(v, name));
}

std::string float_text(double d) {
  Json j = d;
  std::string s = j.dump();
  if (s.find_first_of(".eE") == std::string::npos && s != "null") s += ".0";
  return s;
}

}  // namespace

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case Json::value_t::number_float:
      return "floating point `" + float_text(v.get<double>()) + "`";
    case Json::value_t::string:
      return "string " + common::to_compact(v);
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer";
    case Json::value_t::number_float: return "floating point";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type(const Json& v, std::string_view expected) {
  return at_value(v, "invalid type: " + describe(v) + ", expected " + std::string(expected));
}
std::string invalid_value(const Json& v, std::string_view expected) {
  return at_value(v, "invalid value: " + describe(v) + ", expected " + std::string(expected));
}
std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }
std::string missing_field(const Json& object, std::string_view key) { return at_end(object, missing_field(key)); }
std::string duplicate_field(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }
std::string invalid_length(size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}
std::string invalid_length(const Json& array, size_t length, std::string_view expected) {
  return at_end(array, invalid_length(length, expected));
}
std::string unknown_variant(std::string_view variant, std::span<const std::string_view> expected) {
  return "unknown variant `" + std::string(variant) + "`, " + one_of(expected);
}
std::string unknown_variant(std::string_view variant, std::initializer_list<std::string_view> expected) {
  return unknown_variant(variant, std::span<const std::string_view>(expected.begin(), expected.size()));
}
std::string unknown_field(std::string_view field, std::initializer_list<std::string_view> expected) {
  std::string tail =
      expected.size() == 0 ? "there are no fields" : one_of(std::span<const std::string_view>(expected.begin(), expected.size()));
  return "unknown field `" + std::string(field) + "`, " + tail;
}

Result<std::string> read_variant(const Json& v, std::initializer_list<std::string_view> variants) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  const std::string& s = v.get_ref<const std::string&>();
  for (std::string_view name : variants)
    if (name == s) return s;
  return std::unexpected(at_value(v, unknown_variant(s, variants)));
}

Result<std::string> read_json(const Json& v, Tag<std::string>) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}
Result<std::string_view> read_json(const Json& v, Tag<std::string_view>) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return std::string_view(v.get_ref<const std::string&>());
}
Result<bool> read_json(const Json& v, Tag<bool>) {
  if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
  return v.get<bool>();
}
Result<int64_t> read_json(const Json& v, Tag<int64_t>) { return read_integer<int64_t>(v, "i64"); }
Result<int32_t> read_json(const Json& v, Tag<int32_t>) { return read_integer<int32_t>(v, "i32"); }
Result<uint64_t> read_json(const Json& v, Tag<uint64_t>) { return read_integer<uint64_t>(v, "u64"); }
Result<uint32_t> read_json(const Json& v, Tag<uint32_t>) { return read_integer<uint32_t>(v, "u32"); }
Result<uint16_t> read_json(const Json& v, Tag<uint16_t>) { return read_integer<uint16_t>(v, "u16"); }
Result<double> read_json(const Json& v, Tag<double>) {
  if (!v.is_number()) return std::unexpected(invalid_type(v, "f64"));
  return v.get<double>();
}
Result<Json> read_json(const Json& v, Tag<Json>) { return v; }

Result<Fields> Fields::of(const Json& value, std::string_view expected) {
  if (!value.is_object()) return std::unexpected(invalid_type(value, expected));
  return Fields(&value);
}

const Json* Fields::find(std::string_view key, std::string_view alt) const {
  auto it = object_->find(key);
  if (it != object_->end()) return &*it;
  if (!alt.empty()) {
    it = object_->find(alt);
    if (it != object_->end()) return &*it;
  }
  return nullptr;
}

}  // namespace json_read
