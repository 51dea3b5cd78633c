// Bounds on tool-output text.
//
// No tool-output string longer than `kBound` bytes is ever stored or sent: a longer one keeps its
// beginning and its end, joined by `kMarker`, which tells the user (and the agent) to refine the
// command. Cuts never split a multi-byte UTF-8 character. Nothing here fails: text that cannot be
// parsed or serialised passes through unchanged.
//
// Tool-output fields: "toolOutput", "tool_output", "aggregatedOutput", "aggregated_output" in any
// object; "delta" in an object whose "type" is "tool_output_delta"; "content" and "output" in an
// object whose "type" is "tool_result".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/json.h"

namespace tool_output {

inline constexpr size_t kBound = 262'144;
inline constexpr size_t kHeadBudget = 131'050;
inline constexpr size_t kTailBudget = 131'051;
inline constexpr std::string_view kMarker = "\n\n[Output truncated. Refine the command.]\n\n";
// A stored output at least this long that contains the marker counts as already truncated.
inline constexpr size_t kTruncatedThreshold = 262'136;

static_assert(kHeadBudget + kMarker.size() + kTailBudget == kBound);

// The text itself when it fits the bound, else head + marker + tail.
std::string bound_tool_output(std::string_view text);

// The bounded form of existing + delta, built without materialising the concatenation.
// Equal to bound_tool_output(existing + delta); meant for sums longer than the bound.
std::string truncate_concatenated_head_tail(std::string_view existing, std::string_view delta);

// The stored output after a streamed delta: cumulative snapshots replace the stored text, repeated
// pieces are dropped, an already truncated output takes no more deltas, anything else is appended.
std::string append_bounded_tool_output(std::string_view existing, std::string_view delta);
// The same on the stored text in place: a delta that fits is appended without copying what is
// stored, so streaming many small deltas costs what they add.
void append_bounded_tool_output_into(std::string& stored, std::string_view delta);

// Bounds every tool-output string in value, in place, at any depth. True when a string changed.
bool sanitize_tool_output_fields(common::Json& value);

// The same on serialised JSON. Text that holds no tool-output key (a cheap textual screen on the
// compact form) or needs no change is returned byte for byte; a changed value is re-serialised
// compactly.
std::string sanitize_serialized_tool_outputs(std::string_view text);
// The same, changing text only when a value needs bounding (no copy for the common payload).
void sanitize_serialized_tool_outputs_in_place(std::string& text);

}  // namespace tool_output
