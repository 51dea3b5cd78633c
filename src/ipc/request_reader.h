// The one reader of a command request as a front door receives it, the same for the desktop
// bridge and the headless harness: the text {"id": any, "cmd": "<name>", "args": {...}}.
//
// The arguments are read from the request's own text, so a duplicate key inside them is seen
// exactly as sent and refused when the command reads that argument ("invalid args `name` for
// command `greet`: duplicate field `name`"), whichever front door the request came through.
#pragma once

#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "ipc/command_registry.h"

namespace command_registry {

struct Request {
  Json id;  // null when absent
  std::string command;
  Payload payload;  // an empty object when "args" is absent
};

// Why a request text is no request; id is the request's id when it could be read (else null).
struct RequestError {
  Json id;
  std::string message;  // "invalid request line: {detail}"
};

// Reads one request. Failures: "invalid request line: {parser message}" for text that is not JSON
// (with the id the reader would take, the last top-level "id" member, when the object's members
// up to it are well formed and its value reads on its own: a line holding a lone surrogate escape
// or nesting deeper than the parser takes is answered to its call; null when that last "id" does
// not read, never an earlier one),
// "invalid request line: not an object", "invalid request line: \"cmd\" must be a string" and
// "invalid request line: {parser message}" for arguments that do not parse.
std::expected<Request, RequestError> read_request(std::string_view text);

}  // namespace command_registry
