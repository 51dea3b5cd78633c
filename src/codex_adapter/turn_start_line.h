// The turn/start request as one line whose input (turn_input.h) is written into it in place: the
// line is the only copy of the turn's images the adapter makes, and it goes to the app-server's
// write queue as it is (JsonRpcClient::request_line). So a turn with large images costs about the
// line's size once, not several times over.
#pragma once

#include <string>

#include "codex_adapter/turn_input.h"
#include "common/json.h"

namespace codex_adapter {

struct TurnStartLine {
  std::string line;
  size_t image_count = 0;  // the images attached
};

// {"id": id, "method": "turn/start", "params": params with "input"} as compact JSON and "\n": the
// same text as the whole message's compact JSON. The line is reserved at its full length before the
// images are read (append_turn_input, which adds the images it could not read after all to
// input.skipped) and never outgrows it, whatever the image files do after their check.
TurnStartLine turn_start_line(const std::string& id, common::Json params, PreparedTurnInput& input);

}  // namespace codex_adapter
