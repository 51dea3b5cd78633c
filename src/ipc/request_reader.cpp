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

std::unexpected<RequestError> refuse(Json id, std::string detail) {
  return std::unexpected(RequestError{std::move(id), "invalid request line: " + common::shorten_message(detail)});
}

}  // namespace

std::expected<Request, RequestError> read_request(std::string_view text) {
  auto parsed = common::parse_json(text);
  if (!parsed) return refuse(nullptr, parsed.error());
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
