// Folding a run's events into its live state (run_state.h), and the text and JSON merges the fold
// and finalisation share.
//
// The fold never fails: a missing key, a key of the wrong type (which blocks its alternatives, see
// event_keys.h) or an unknown type leaves the field alone. It does no I/O and takes no lock; its
// callers hold the run state's mutex for the call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agents/run_state.h"
#include "common/json.h"

namespace agents {

// Longest failure reason kept, in characters (Unicode scalar values).
inline constexpr size_t kFailureReasonMaxChars = 500;

// A run's timeline keeps its standard-error lines up to these bounds; the lines past them are only
// counted, and finalisation adds one item saying how many were left out (stderr_summary_item).
inline constexpr uint64_t kMaxStderrTimelineItems = 10'000;
inline constexpr uint64_t kMaxStderrTimelineBytes = uint64_t{8} << 20;

// Folds one event: the last "stream_seq" for every event; for an event with a string "type" also
// the liveness marks (idle time 0, last event time now_unix_millis, last event type), the fields its
// type carries, and its timeline item. An event's own time is its integer "timestamp", else now.
void update_run_state_from_event(AgentRunState& state, const common::Json& event, int64_t now_unix_millis);

// The item that says how many standard-error lines the timeline left out: {"type": "error",
// "timestamp", "content": "{n} more standard-error lines were left out of the timeline."} (for one:
// "1 more standard-error line was left out of the timeline."); none when none were.
std::optional<common::Json> stderr_summary_item(const AgentRunState& state, int64_t timestamp);

// Deep merge: objects merge member by member, anything else (arrays and null included) replaces.
void merge_json_maps(common::Json& target, const common::Json& source);
void merge_json_value(common::Json& target, const common::Json& source);

// The text after a snapshot or a delta arrives: a cumulative snapshot replaces, a repeated piece
// (a prefix or suffix of existing, not longer) is dropped, anything else is appended. On bytes.
std::string merge_text_output(std::string_view existing, std::string_view incoming);

// merge_text_output done in place, so a growing message is never copied whole; answers the part it
// added at the end (what derive_incremental_text of the old and the new text gives).
std::string merge_text_output_into(std::string& existing, std::string_view incoming);

// The part of current that is new relative to previous: the rest after previous, or after the
// longest overlap of previous's end with current's start (cut only between characters); empty
// when previous already holds current.
std::string derive_incremental_text(std::string_view previous, std::string_view current);

// Adds streamed output to the "toolOutput" of the newest "tool_use" item whose tool-use id is
// tool_use_id, bounded (tool_output.h). No such item, or an empty delta: nothing. True when that
// output now holds the truncation marker.
bool append_tool_output_delta(common::Json::array_t& timeline, std::string_view tool_use_id, std::string_view delta);

// Records a "trace" event's mark under its "name" (a text), with its "ts", "source" and "detail".
void update_latency_trace(AgentRunState& state, const common::Json& event);

// The text trimmed of Unicode white space, cut to kFailureReasonMaxChars; none when blank.
std::optional<std::string> clean_failure_reason(std::string_view text);

}  // namespace agents
