// A node's timeline: the array "timeline" inside a payload's "execution_data" object, listing what
// the node's agent run did (thinking, tool uses and results, errors, steering).
//
// These functions turn run-journal events into timeline items and install a timeline into a node
// payload. They touch no database; the timeline repairs of the nodes and reconcile families call
// them inside their transactions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"

namespace db {

// Item types that make a timeline "structured" (anything but plain message items).
inline constexpr std::array<std::string_view, 7> kStructuredTimelineTypes = {
    "error", "stderr", "tool_use", "thinking", "tool_result", "tool_output_delta", "user_steer_requested"};

bool is_structured_timeline_type(std::string_view type);

// The timeline item built from one journal event, or none for an event whose "type" is not text or
// not one of "thinking", "tool_use", "tool_result", "user_steer_requested", "error", "stderr".
// Values are copied from the first present source key (a present null counts). "timestamp" is the
// event's when it is an integer that fits 64 signed bits, else now_unix_seconds * 1000. The item's
// tool outputs are bounded.
std::optional<common::Json> normalize_journal_timeline_event(const common::Json& event, int64_t now_unix_seconds);
// The same with "now" in milliseconds; the live run's timeline builds these item types with it.
std::optional<common::Json> normalize_journal_timeline_item(const common::Json& event, int64_t now_unix_millis);
// The same, stamped from the system clock.
std::optional<common::Json> normalize_journal_timeline_event(const common::Json& event);

// Sets payload.execution_data.timeline to items (replacing any earlier timeline), creating
// "execution_data" or replacing a non-object one. An empty list, or a payload that is not an
// object, leaves the payload unchanged.
void merge_timeline_into_payload(common::Json& payload, common::Json::array_t items);

// True when an item has one of the structured types as its "type" text. Null (no timeline, or one
// that is not an array) and an empty list are not structured.
bool timeline_has_structured_events(const common::Json::array_t* items);

// The array at payload.execution_data.timeline, or null when either is missing or of another kind.
const common::Json::array_t* payload_timeline(const common::Json& payload);

// The tool-use id of a timeline item or event: the first present of "toolUseId", "tool_use_id",
// "id", when that value is text.
std::optional<std::string> tool_use_id_of(const common::Json& object);

// One journal row as the timeline rebuild reads it: the row's event type and payload text.
struct JournalTimelineRow {
  std::string event_type;
  std::string payload;
};

// Rebuilds timeline items from journal rows in journal order. Payloads that do not parse are
// skipped; an object without a "type" text takes the row's event type. A "tool_output_delta" event
// is folded into the "toolOutput" of the newest earlier "tool_use" item with the same tool-use id
// (bounded, as every tool output); a delta that matches nothing is dropped. Every other event goes
// through normalize_journal_timeline_event.
common::Json::array_t build_timeline_from_journal(const std::vector<JournalTimelineRow>& rows,
                                                  int64_t now_unix_seconds);

}  // namespace db
