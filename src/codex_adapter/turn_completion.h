// The end of a turn, on its first "turn/completed": the structured fields, the turn_completed
// trace, what is known of the provider stream, and the last line, "provider_stop".
#pragma once

#include "codex_adapter/output.h"
#include "codex_adapter/thread_selection.h"
#include "codex_adapter/turn_state.h"
#include "common/json.h"

namespace codex_adapter {

// Writes, in order: the structured "provider_meta" (only when commit_subject, commit_body,
// ai_label or thread_title is present), the trace "turn_completed", the stream "provider_meta"
// (no timestamp) and "provider_stop". The status is params.turn.status (a string), else
// "completed"; any other status stops with "error", the remembered provider error message as final
// content when there is one, and the result 1. Returns the exit code: 0 for "completed", else 1.
int handle_turn_completed(TurnState& state, const common::Json& params, const ThreadChoice& thread, const LineSink& sink);

}  // namespace codex_adapter
