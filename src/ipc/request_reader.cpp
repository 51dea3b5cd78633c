#include "ipc/request_reader.h"

#include <optional>

#include "common/quote.h"

namespace command_registry {

namespace {

constexpr std::string_view kWhitespace = " \t\r\n";

size_t skip_space(std::string_view text, size_t i) {
  while (i < text.size() && kWhitespace.find(text[i]) != std::string_view::npos) ++i;
  return i;
}

// The index just after the JSON value starting at i in valid JSON text.
size_t skip_json_value(std::string_view text, size_t i) {
  auto skip_string = [&](size_t k) {
    for (++k; k < text.size() && text[k] != '"'; ++k)
      if (text[k] == '\\') ++k;
    return k + 1;
  };
  if (text[i] == '"') return skip_string(i);
  if (text[i] != '{' && text[i] != '[') {
    while (i < text.size() && std::string_view(",}] \t\r\n").find(text[i]) == std::string_view::npos) ++i;
    return i;
  }
  int depth = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') {
      i = skip_string(i);
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if ((c == '}' || c == ']') && --depth == 0) return i + 1;
    ++i;
  }
  return i;
}

// The text of the last top-level member named key of a valid JSON object's text (the parsed value
// keeps the last of repeated keys too).
std::optional<std::string_view> member_text(std::string_view object, std::string_view key) {
  std::optional<std::string_view> found;
  size_t i = skip_space(object, 0) + 1;  // after '{'
  while ((i = skip_space(object, i)) < object.size() && object[i] == '"') {
    size_t key_end = skip_json_value(object, i);
    auto name = common::parse_json(object.substr(i, key_end - i));
    size_t value_start = skip_space(object, skip_space(object, key_end) + 1);  // after ':'
    size_t value_end = skip_json_value(object, value_start);
    if (name && *name == key) found = object.substr(value_start, value_end - value_start);
    i = skip_space(object, value_end);
    if (i < object.size() && object[i] == ',') ++i;
  }
  return found;
}

// The index just after the string starting at i, or text.size() when it does not end.
size_t skip_string_leniently(std::string_view text, size_t i) {
  for (++i; i < text.size(); ++i) {
    if (text[i] == '"') return i + 1;
    if (text[i] == '\\') ++i;
  }
  return text.size();
}

// The index just after the value starting at i in text that may not be valid JSON: a string, or
// anything up to the next separator at its own level of nesting (brackets counted, strings
// skipped, no depth limit); text.size() when it does not end.
size_t skip_value_leniently(std::string_view text, size_t i) {
  size_t depth = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      i = skip_string_leniently(text, i);
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    else if (c == '}' || c == ']') {
      if (depth == 0) return i;
      --depth;
    } else if (c == ',' && depth == 0) {
      return i;
    }
    ++i;
  }
  return i;
}

// The id of an object's text that cannot be read whole (a lone surrogate escape, nesting deeper
// than the parser takes): the value of the first top-level member named "id", when the members up
// to it are well formed and that value parses on its own; else null. The answer then goes to the
// call that sent the line instead of to no one.
Json id_of_unreadable(std::string_view text) {
  size_t i = skip_space(text, 0);
  if (i >= text.size() || text[i] != '{') return nullptr;
  i = skip_space(text, i + 1);
  while (i < text.size() && text[i] == '"') {
    const size_t key_end = skip_string_leniently(text, i);
    auto name = common::parse_json(text.substr(i, key_end - i));
    if (!name || !name->is_string()) return nullptr;
    i = skip_space(text, key_end);
    if (i >= text.size() || text[i] != ':') return nullptr;
    const size_t value_start = skip_space(text, i + 1);
    const size_t value_end = skip_value_leniently(text, value_start);
    if (*name == "id") {
      auto id = common::parse_json(text.substr(value_start, value_end - value_start));
      return id ? std::move(*id) : Json();
    }
    i = skip_space(text, value_end);
    if (i >= text.size() || text[i] != ',') return nullptr;
    i = skip_space(text, i + 1);
  }
  return nullptr;
}

std::unexpected<RequestError> refuse(Json id, std::string detail) {
  return std::unexpected(RequestError{std::move(id), "invalid request line: " + common::shorten_message(detail)});
}

}  // namespace

std::expected<Request, RequestError> read_request(std::string_view text) {
  auto parsed = common::parse_json(text);
  if (!parsed) return refuse(id_of_unreadable(text), parsed.error());
  if (!parsed->is_object()) return refuse(nullptr, "not an object");
  Request request;
  request.id = parsed->value("id", Json());
  auto cmd = parsed->find("cmd");
  if (cmd == parsed->end() || !cmd->is_string()) return refuse(request.id, "\"cmd\" must be a string");
  request.command = cmd->get<std::string>();
  if (auto args = member_text(text, "args")) {
    auto payload = Payload::parse(*args);
    if (!payload) return refuse(request.id, payload.error());
    request.payload = std::move(*payload);
  }
  return request;
}

}  // namespace command_registry
