// Tags, highlights and the collapsed flag of a node, each a rewrite of its payload with an outbox
// event in the same write.
#include "graph/node_edits.h"

#include <algorithm>
#include <array>
#include <functional>

#include "common/time_format.h"
#include "common/utf8.h"
#include "db/graph_edits/graph_edits.h"
#include "db/outbox/outbox.h"
#include "db/workspaces/workspaces.h"

namespace graph {

using common::Json;

namespace {

// Matched exactly and case-sensitively, so "Yellow" is refused.
constexpr std::array<std::string_view, 4> kHighlightColors = {"yellow", "green", "blue", "rose"};

// The unsigned test comes first because a value above the int64_t maximum would not survive the
// signed conversion below. Floating-point numbers fail both tests, so 3.0 is refused although it
// is whole.
bool is_non_negative_integer(const Json& value) {
  if (value.is_number_unsigned()) return true;
  return value.is_number_integer() && value.get<int64_t>() >= 0;
}

// All four members must be present and well typed, and the range must not be empty: start 4 with
// end 9 passes, start 4 with end 4 does not. The sign checks come before the uint64_t reads, since
// a negative number would otherwise turn into a huge one. Whether the offsets fit the node's text
// is not checked here.
bool valid_range(const Json& range) {
  auto member = [&](const char* key) -> const Json* {
    auto it = range.find(key);
    return it == range.end() ? nullptr : &*it;
  };
  const Json* start = member("start");
  const Json* end = member("end");
  const Json* exact = member("exact");
  const Json* hash = member("textHash");
  if (!start || !end || !exact || !hash) return false;
  if (!is_non_negative_integer(*start) || !is_non_negative_integer(*end)) return false;
  if (start->get<uint64_t>() >= end->get<uint64_t>()) return false;
  return exact->is_string() && hash->is_string();
}

// The index of the highlight the request names, if any. Stored ids are compared trimmed, like the
// requested one, so a highlight first sent as " h1 " can still be found again.
std::optional<size_t> find_highlight(const Json& annotations, std::string_view id) {
  for (size_t i = 0; i < annotations.size(); ++i) {
    const Json& item = annotations[i];
    // Entries of another type or shape are passed over rather than reported, so they stay in the
    // array untouched. If several highlights share an id, the first one is found.
    if (!item.is_object()) continue;
    auto type = item.find("type");
    if (type == item.end() || !type->is_string() || type->get_ref<const std::string&>() != "highlight") continue;
    auto stored = item.find("id");
    if (stored == item.end() || !stored->is_string()) continue;
    if (common::utf8::trim(stored->get_ref<const std::string&>()) == id) return i;
  }
  return std::nullopt;
}

// The common frame: in one write, refuse another user's workspace, read the live node's payload
// object, apply the change, stamp "updatedAt", write it back and queue the event.
Result<std::string> edit_node_payload(db::Store& store, std::string_view workspace_id,
                                      std::string_view current_user_id, std::string_view node_id,
                                      const std::function<Status(Json&, const std::string&)>& change,
                                      std::string_view event_type, std::string_view event_payload) {
  // The clock is read before the transaction. The same updated_at text then reaches the change
  // callback, the payload and the row, so a highlight's stamp equals its node's.
  const int64_t seconds = store.now_unix_seconds();
  const std::string updated_at = common::rfc3339_millis(store.clock().now_unix_millis());
  // The payload and its event share this one transaction, and each failing step returns before the
  // steps after it run. The callback therefore sees the payload as it stands inside the write, not
  // an earlier copy.
  return store.write([&](db::Tx& tx) -> Result<std::string> {
    TRY(db::workspaces::check_workspace_owner(tx, workspace_id, current_user_id));
    auto stored = TRY(db::graph_edits::live_node_payload(tx, workspace_id, node_id));
    if (!stored) return fail("Local message not found.");
    auto parsed = common::parse_json(*stored);
    if (!parsed) return fail("Invalid local message payload: " + parsed.error());
    Json payload = std::move(*parsed);
    // The callbacks and the stamp below use string keys, which a JSON array or string would reject
    // by throwing.
    if (!payload.is_object()) return fail("Local message payload must be a JSON object.");
    TRY(change(payload, updated_at));
    // Set after the change, so no callback can leave a different value here.
    payload["updatedAt"] = updated_at;
    // The text returned to the caller is exactly the text stored.
    std::string text = common::to_compact(payload);
    TRY(db::graph_edits::write_live_node_payload(tx, workspace_id, node_id, text, updated_at, seconds));
    TRY(db::outbox::enqueue_local_sync_event(tx, std::string(workspace_id), std::string(current_user_id), "node",
                                             node_id, event_type, event_payload, std::nullopt));
    return text;
  });
}

}  // namespace

// Cleans the tags of a request: trimmed, blanks dropped, repeats dropped with the first place
// kept. For example " a ", "a", "" and "b" give "a", "b". A list left empty is an error, so an
// accepted request names at least one tag.
Result<std::vector<std::string>> requested_tags(std::string_view action, const std::vector<std::string>& tags) {
  if (action != "add" && action != "remove") return fail("Tag action must be 'add' or 'remove'.");
  std::vector<std::string> out;
  for (const auto& tag : tags) {
    std::string trimmed(common::utf8::trim(tag));
    if (trimmed.empty() || std::find(out.begin(), out.end(), trimmed) != out.end()) continue;
    out.push_back(std::move(trimmed));
  }
  if (out.empty()) return fail("At least one non-empty tag is required.");
  return out;
}

// Merges requested tags into the payload or takes them out. Any action other than "add" removes,
// so the action must already have passed requested_tags. A missing or non-array "tags" counts as
// empty, and stored items that are not strings are dropped. With "b", "a" stored, adding "c", "a"
// gives "a", "b", "c"; removing a tag that is not there is no error.
void apply_tags(Json& payload, std::string_view action, const std::vector<std::string>& requested) {
  std::vector<std::string> current;
  if (auto it = payload.find("tags"); it != payload.end() && it->is_array())
    for (const auto& item : *it)
      if (item.is_string()) current.push_back(item.get<std::string>());
  if (action == "add") {
    for (const auto& tag : requested)
      if (std::find(current.begin(), current.end(), tag) == current.end()) current.push_back(tag);
  } else {
    std::erase_if(current, [&](const std::string& tag) {
      return std::find(requested.begin(), requested.end(), tag) != requested.end();
    });
  }
  // The order is by byte value, so uppercase ASCII letters sort before lowercase ones. The list is
  // written even when it ends up empty.
  std::stable_sort(current.begin(), current.end());
  payload["tags"] = current;
}

// Validates in stages, each action needing more than the last: delete needs only an id, update
// also a color, add also a range. The early returns below depend on that order, and members an
// action does not need go unchecked.
Result<HighlightRequest> read_highlight_request(std::string_view action, std::string_view highlight_json) {
  HighlightRequest request;
  if (action == "add") request.action = HighlightAction::add;
  else if (action == "update") request.action = HighlightAction::update;
  else if (action == "delete") request.action = HighlightAction::remove;
  else return fail("Highlight action must be 'add', 'update', or 'delete'.");

  auto parsed = common::parse_json(highlight_json);
  if (!parsed) return fail("Invalid highlight payload: " + parsed.error());
  request.highlight = std::move(*parsed);
  const Json& highlight = request.highlight;
  if (!highlight.is_object()) return fail("Highlight id is required.");
  auto id = highlight.find("id");
  if (id == highlight.end() || !id->is_string()) return fail("Highlight id is required.");
  // Only request.id is trimmed; request.highlight keeps the id as it was sent, which is why
  // lookups trim the stored side too.
  request.id = std::string(common::utf8::trim(id->get_ref<const std::string&>()));
  if (request.id.empty()) return fail("Highlight id is required.");
  if (request.action == HighlightAction::remove) return request;

  auto color = highlight.find("color");
  if (color == highlight.end() || !color->is_string()) return fail("Highlight color is required.");
  if (std::find(kHighlightColors.begin(), kHighlightColors.end(), color->get_ref<const std::string&>()) ==
      kHighlightColors.end())
    return fail("Highlight color is invalid.");
  if (request.action == HighlightAction::update) return request;

  auto range = highlight.find("range");
  if (range == highlight.end() || !range->is_object()) return fail("Highlight range is required.");
  if (!valid_range(*range)) return fail("Highlight range is invalid.");
  return request;
}

// Works on a copy of the annotations and puts it back only at the end, so a "Highlight not found."
// leaves the payload as it was. A missing or non-array "annotations" starts as an empty array, to
// which add can append but in which update and delete find nothing.
Status apply_highlight(Json& payload, const HighlightRequest& request, std::string_view updated_at) {
  Json annotations = Json::array();
  if (auto it = payload.find("annotations"); it != payload.end() && it->is_array()) annotations = *it;
  auto found = find_highlight(annotations, request.id);
  switch (request.action) {
    case HighlightAction::add:
      // Adding an id that is already there replaces the whole entry in its place, so repeating an
      // add makes no duplicate. Members of the old entry that the new one lacks are lost.
      if (found) annotations[*found] = request.highlight;
      else annotations.push_back(request.highlight);
      break;
    case HighlightAction::update:
      if (!found) return fail("Highlight not found.");
      // Only the color is taken from the request; a range or other member sent with an update does
      // not reach the stored highlight.
      annotations[*found]["color"] = request.highlight["color"];
      annotations[*found]["updatedAt"] = updated_at;
      break;
    case HighlightAction::remove:
      if (!found) return fail("Highlight not found.");
      annotations.erase(annotations.begin() + static_cast<std::ptrdiff_t>(*found));
      break;
  }
  payload["annotations"] = std::move(annotations);
  return {};
}

Result<std::string> update_node_tags(db::Store& store, std::string_view workspace_id, std::string_view current_user_id,
                                     std::string_view node_id, const std::vector<std::string>& tags,
                                     std::string_view action) {
  // A bad action or an empty tag list is refused here, before the store is touched.
  auto requested = TRY(requested_tags(action, tags));
  std::vector<std::string> sorted = requested;
  std::stable_sort(sorted.begin(), sorted.end());
  // The event carries the tags requested, sorted, and not the node's resulting list. Adding "c" to
  // a node that holds "a" queues just "c".
  const std::string event_payload = common::to_compact(Json{{"action", std::string(action)}, {"tags", sorted}});
  const std::string event_type = action == "add" ? "node.tags.add" : "node.tags.remove";
  return edit_node_payload(
      store, workspace_id, current_user_id, node_id,
      [&](Json& payload, const std::string&) -> Status {
        apply_tags(payload, action, requested);
        return {};
      },
      event_type, event_payload);
}

Result<std::string> update_node_highlight(db::Store& store, std::string_view workspace_id,
                                          std::string_view current_user_id, std::string_view node_id,
                                          std::string_view action, std::string_view highlight_json) {
  auto request = TRY(read_highlight_request(action, highlight_json));
  // The action has been validated above, so the type ends in add, update or delete.
  const std::string event_type = "node.highlight." + std::string(action);
  // The event payload is the request's JSON text exactly as received, not the annotation as
  // stored, so it lacks the updatedAt that an update stamps.
  return edit_node_payload(
      store, workspace_id, current_user_id, node_id,
      [&](Json& payload, const std::string& updated_at) { return apply_highlight(payload, request, updated_at); },
      event_type, highlight_json);
}

Result<std::string> set_node_collapsed(db::Store& store, std::string_view workspace_id,
                                       std::string_view current_user_id, std::string_view node_id, bool collapsed) {
  const std::string event_payload = common::to_compact(Json{{"collapsed", collapsed}});
  // Sets the flag without looking at its old value, so repeating a call still restamps the node
  // and queues another event.
  return edit_node_payload(
      store, workspace_id, current_user_id, node_id,
      [&](Json& payload, const std::string&) -> Status {
        payload["collapsed"] = collapsed;
        return {};
      },
      "node.collapsed.set", event_payload);
}

}  // namespace graph
