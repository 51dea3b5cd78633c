// A run's timeline: one normalised item per event that shows on the assistant node (thinking,
// tool uses and results, errors, artifacts, steering, stop requests), whatever key names the
// provider used, and message items that join the pieces of one message.
//
// Items are plain JSON objects with "type" and "timestamp" (the event's integer "timestamp", else
// the time of normalising, in Unix milliseconds). Their tool outputs are bounded (tool_output.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/json.h"

namespace agents {

// The timeline item for an event, or none (no string "type", a type that shows nothing, or an
// "artifact_registered" whose "artifact" is not an object). The item types the journal rebuild
// also makes are built by the same code (db/payload/timeline.h).
std::optional<common::Json> normalize_timeline_event(const common::Json& event, int64_t now_unix_millis);

// Adds a piece of message text: it joins the last item when that is a message of the same provider
// item (or no id is given), merged so that a repeated piece is not doubled; otherwise it starts a
// new message item {"type": "message", "timestamp", "content", "provider_item_id"}. An empty piece
// adds nothing.
void append_message_timeline_segment_for_item(common::Json::array_t& timeline, std::string_view segment,
                                              int64_t timestamp, std::optional<std::string_view> provider_item_id);

}  // namespace agents
