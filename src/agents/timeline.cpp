/*
 * Turns agent events into timeline items and grows the message entries of a timeline. Four event
 * types get their item built here, and all others go to the journal's normaliser. Streamed message
 * text takes a separate path: it is merged into the last entry or opens a new one, in an array the
 * caller owns.
 */
#include "agents/timeline.h"

#include "agents/event_keys.h"
#include "agents/run_fold.h"
#include "db/payload/timeline.h"
#include "db/payload/tool_output.h"

namespace agents {

using common::Json;

namespace {

// The fallback is used only when none of the keys is found; the result is a copy, so the item does
// not depend on the event's lifetime.
Json copy_or(const Json& event, std::initializer_list<std::string_view> keys, const Json& fallback) {
  const Json* value = first_present(event, keys);
  return value ? *value : fallback;
}

// An artifact shows as the output of the "show_output" tool, named by its title.
Json artifact_item(const Json& artifact, int64_t timestamp) {
  return Json{{"type", "tool_result"},
              {"timestamp", timestamp},
              {"toolName", "show_output"},
              {"toolOutput", copy_or(artifact, {"title", "filename", "kind"}, Json("output preview"))},
              {"isError", false},
              {"toolUseId", copy_or(artifact, {"id"}, nullptr)}};
}

}  // namespace

std::optional<Json> normalize_timeline_event(const Json& event, int64_t now_unix_millis) {
  auto type = event_type_of(event);
  if (!type) return std::nullopt;
  const int64_t timestamp = event_time_or(event, now_unix_millis);
  Json item;
  if (*type == "artifact_registered") {
    auto artifact = event.find("artifact");
    // Without an artifact object there is nothing to show, so the event yields no item.
    if (artifact == event.end() || !artifact->is_object()) return std::nullopt;
    item = artifact_item(*artifact, timestamp);
  } else if (*type == "user_steer_requested") {
    item = Json{{"type", "user_steer_requested"},
                {"timestamp", timestamp},
                {"content", copy_or(event, {"content"}, nullptr)},
                {"idempotency_key", copy_or(event, {"idempotency_key"}, nullptr)}};
  } else if (*type == "controller_stop_requested") {
    item = Json{{"type", "controller_stop_requested"},
                {"timestamp", timestamp},
                {"controlled_by_node_id", copy_or(event, {"controlled_by_node_id"}, nullptr)},
                {"stop_reason", copy_or(event, {"stop_reason"}, nullptr)}};
  } else if (*type == "stderr") {
    // Standard-error lines carry their text in "data" first; errors in "content" first.
    item = Json{{"type", "error"}, {"timestamp", timestamp}, {"content", copy_or(event, {"data", "content"}, nullptr)}};
  } else {
    // thinking, tool_use, tool_result and error: the same items the journal rebuild makes.
    return db::normalize_journal_timeline_item(event, now_unix_millis);
  }
  // Reached only by items built above; the delegated branch has already returned.
  tool_output::sanitize_tool_output_fields(item);
  return item;
}

// Only the last entry is considered, so any other item in between splits a message in two. A
// merged entry keeps the timestamp of its first segment.
void append_message_timeline_segment_for_item(Json::array_t& timeline, std::string_view segment, int64_t timestamp,
                                              std::optional<std::string_view> provider_item_id) {
  if (segment.empty()) return;
  if (!timeline.empty() && timeline.back().is_object()) {
    Json& last = timeline.back();
    if (event_type_of(last) == "message") {
      auto last_id = first_present_text(last, {"provider_item_id"});
      // A segment without an id always continues the last message. After an entry with id "a", a
      // segment with "a" merges and one with "b" starts anew, as does any id after an entry
      // without one.
      bool starts_new = provider_item_id && (!last_id || *last_id != *provider_item_id);
      if (!starts_new) {
        Json& content = last["content"];
        // get_ref throws on a non-string, and operator[] inserts null for a missing key.
        if (!content.is_string()) content = "";
        (void)merge_text_output_into(content.get_ref<std::string&>(), segment);
        return;
      }
    }
  }
  timeline.push_back(Json{{"type", "message"},
                          {"timestamp", timestamp},
                          {"content", std::string(segment)},
                          {"provider_item_id", provider_item_id ? Json(std::string(*provider_item_id)) : Json()}});
}

}  // namespace agents
