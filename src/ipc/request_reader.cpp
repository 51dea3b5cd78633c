#include "ipc/request_reader.h"

#include <optional>

#include "common/json_scan.h"
#include "common/quote.h"

namespace command_registry {

namespace {

// The texts of the last top-level members named "id", "cmd" and "args" among the members of an
// object's text that can be walked (the parsed value keeps the last of repeated keys too).
struct MemberTexts {
  std::optional<std::string_view> id, cmd, args;
};
MemberTexts member_texts(std::string_view object) {
  MemberTexts found;
  for (const auto& member : common::json_object_members(object)) {
    if (member.key == "id") found.id = member.value;
    else if (member.key == "cmd") found.cmd = member.value;
    else if (member.key == "args") found.args = member.value;
  }
  return found;
}

// The id a line is answered under: the value of its last top-level member named "id", whether or
// not the rest of the line can be read (a lone surrogate escape, nesting deeper than the parser
// takes), so that an unreadable line's answer goes to the call that sent it instead of to no one.
// When that value does not read on its own the line names no id the reader could take, and the
// id is null, never an earlier "id"; null too when no member named "id" can be walked to.
Json id_of(std::optional<std::string_view> id_text) {
  if (!id_text) return nullptr;
  auto id = common::parse_json(*id_text);
  return id ? std::move(*id) : Json();
}

std::unexpected<RequestError> refuse(Json id, std::string detail) {
  return std::unexpected(RequestError{std::move(id), "invalid request line: " + common::shorten_message(detail)});
}

}  // namespace

std::expected<Request, RequestError> read_request(std::string_view text) {
  // The parser and the walks of the raw text below (the arguments, the id) are all handed the whole
  // line, and each skips one leading byte-order mark the same way, so they read the same text: a
  // second mark is a fault of the line for all of them.
  //
  // The line is checked whole as the parser reads it (the same limits and error texts) without
  // building its value, in memory that does not grow with the line, whether it reads or fails
  // (common::check_json_text); the arguments are then parsed once, on their own. A long line is so
  // parsed into a value once, and held once beside its text, and a line that fails costs less.
  const MemberTexts members = member_texts(text);
  if (auto checked = common::check_json_text(text); !checked) return refuse(id_of(members.id), checked.error());
  const size_t first = common::skip_json_space(text, common::json_text_start(text));
  if (first >= text.size() || text[first] != '{') return refuse(nullptr, "not an object");
  Request request;
  request.id = id_of(members.id);
  auto command = members.cmd && members.cmd->starts_with('"') ? common::read_json_string(*members.cmd) : std::nullopt;
  if (!command) return refuse(request.id, "\"cmd\" must be a string");
  request.command = std::move(*command);
  if (members.args) {
    auto payload = Payload::parse(*members.args);
    if (!payload) return refuse(request.id, payload.error());
    request.payload = std::move(*payload);
  }
  return request;
}

}  // namespace command_registry
