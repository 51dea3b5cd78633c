#include "ipc/request_reader.h"

#include <optional>

#include "common/json_scan.h"
#include "common/quote.h"

namespace command_registry {

namespace {

// The text of the last top-level member named key of a valid JSON object's text (the parsed value
// keeps the last of repeated keys too).
std::optional<std::string_view> member_text(std::string_view object, std::string_view key) {
  std::optional<std::string_view> found;
  const auto members = common::json_object_members(object);
  for (const auto& member : members)
    if (member.key == key) found = member.value;
  return found;
}

// The id of an object's text that cannot be read whole (a lone surrogate escape, nesting deeper
// than the parser takes), as the reader would take it: the value of the last top-level member
// named "id" among the members that can be walked. When that value does not read on its own the
// line names no id the reader could take, and the answer is null, never an earlier "id": a line
// is answered under one id whether or not the rest of it can be read. Null too when no member
// named "id" can be walked to. The answer then goes to the call that sent the line instead of to
// no one.
Json id_of_unreadable(std::string_view text) {
  const auto id_text = member_text(text, "id");
  if (!id_text) return nullptr;
  auto id = common::parse_json(*id_text);
  return id ? std::move(*id) : Json();
}

std::unexpected<RequestError> refuse(Json id, std::string detail) {
  return std::unexpected(RequestError{std::move(id), "invalid request line: " + common::shorten_message(detail)});
}

}  // namespace

std::expected<Request, RequestError> read_request(std::string_view text) {
  // The parser and the walks of the raw text below (the arguments, an unreadable line's id) are
  // all handed the whole line, and each skips one leading byte-order mark the same way, so they
  // read the same text: a second mark is a fault of the line for all of them.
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
