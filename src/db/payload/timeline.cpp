/*
 * Turns journal events into timeline items through a fixed table that pairs an event type with an
 * item type and a field copier; types outside the table yield nothing. An item gets its timestamp
 * and type, then its copied fields, and last has its tool outputs bounded. The rebuild sends rows
 * down that path in order, except that output deltas are folded into a tool use already built, so
 * a row's position matters. Other functions find, classify or install a timeline, and no state is
 * kept between calls.
 */
#include "db/payload/timeline.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <limits>

#include "db/payload/tool_output.h"
#include "db/store_clock.h"

namespace db {

using common::Json;

namespace {

// One item key and the event keys it is copied from, in the order they are tried.
struct KeySource {
  std::string_view item_key;
  // The list does not own its keys: the braced lists written in a call last only until that call
  // ends, so a KeySource must not be stored.
  std::initializer_list<std::string_view> event_keys;
};

// The first present event key's value (a present null counts), or none.
const Json* first_present(const Json& event, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    auto it = event.find(key);
    if (it != event.end()) return &*it;
  }
  return nullptr;
}

// Writes each item key even when no source is present, so items of one type have the same keys and
// a reader meets the fallback instead of a missing member.
void copy_keys(Json& item, const Json& event, std::initializer_list<KeySource> sources, const Json& fallback) {
  for (const auto& source : sources) {
    const Json* value = first_present(event, source.event_keys);
    item[std::string(source.item_key)] = value ? *value : fallback;
  }
}

int64_t event_timestamp(const Json& event, int64_t now_unix_millis) {
  auto it = event.find("timestamp");
  if (it != event.end()) {
    // is_number_integer is also true for unsigned values, so those are range-checked separately:
    // 9223372036854775808 would turn negative in the cast and takes "now" instead, as fractions
    // and text do.
    if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<int64_t>();
    if (it->is_number_unsigned() && it->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max()))
      return int64_t(it->get<uint64_t>());
  }
  return now_unix_millis;
}

// "commandActions": its two spellings, then the one inside the event's "provider_item" object.
Json command_actions_of(const Json& event) {
  // A null under either of the event's own spellings ends the search; "provider_item" is consulted
  // only when both keys are absent.
  if (const Json* v = first_present(event, {"commandActions", "command_actions"})) return *v;
  auto provider = event.find("provider_item");
  if (provider != event.end() && provider->is_object()) {
    auto inner = provider->find("commandActions");
    if (inner != provider->end()) return *inner;
  }
  // Converts to a JSON null, so the item still gets the key.
  return nullptr;
}

// The journal event types that make a timeline item: the item's type and how its fields are copied.
struct ItemKind {
  std::string_view event_type;
  std::string_view item_type;
  void (*copy_fields)(Json& item, const Json& event);
};

void copy_error_fields(Json& item, const Json& event) {
  copy_keys(item, event, {{"content", {"content", "data"}}}, Json());
}

// The order of source keys is part of each entry: a tool use tries "name" before "tool_name", a
// tool result the other way round. "stderr" events become "error" items, so the two cannot be told
// apart by item type afterwards.
constexpr std::array<ItemKind, 6> kItemKinds = {{
    {"thinking", "thinking",
     [](Json& item, const Json& event) {
       copy_keys(item, event, {{"content", {"thinking", "content"}}}, Json());
       copy_keys(item, event, {{"isDelta", {"isDelta", "is_delta"}}}, Json(false));
     }},
    {"tool_use", "tool_use",
     [](Json& item, const Json& event) {
       // "id" serves two item keys: an event with only "id": "a" gives both "toolUseId" and
       // "provider_item_id" the value "a".
       copy_keys(item, event,
                 {{"toolName", {"toolName", "name", "tool_name"}},
                  {"toolInput", {"toolInput", "tool_input", "input"}},
                  {"toolUseId", {"toolUseId", "tool_use_id", "id"}},
                  {"providerItem", {"providerItem", "provider_item"}},
                  {"provider_item_id", {"provider_item_id", "id"}}},
                 Json());
       item["commandActions"] = command_actions_of(event);
     }},
    {"tool_result", "tool_result",
     [](Json& item, const Json& event) {
       copy_keys(item, event,
                 {{"toolName", {"toolName", "tool_name", "name"}},
                  {"toolOutput", {"toolOutput", "tool_output", "content", "output"}},
                  {"toolUseId", {"toolUseId", "tool_use_id", "id"}}},
                 Json());
       copy_keys(item, event, {{"isError", {"isError", "is_error"}}}, Json(false));
     }},
    {"user_steer_requested", "user_steer_requested",
     [](Json& item, const Json& event) {
       copy_keys(item, event, {{"content", {"content"}}, {"idempotency_key", {"idempotency_key", "idempotencyKey"}}},
                 Json());
     }},
    {"error", "error", copy_error_fields},
    {"stderr", "error", copy_error_fields},
}};

const ItemKind* item_kind_of(std::string_view event_type) {
  for (const auto& kind : kItemKinds)
    if (kind.event_type == event_type) return &kind;
  return nullptr;
}

}  // namespace

bool is_structured_timeline_type(std::string_view type) {
  return std::find(kStructuredTimelineTypes.begin(), kStructuredTimelineTypes.end(), type) !=
         kStructuredTimelineTypes.end();
}

std::optional<Json> normalize_journal_timeline_event(const Json& event, int64_t now_unix_seconds) {
  return normalize_journal_timeline_item(event, now_unix_seconds * 1000);
}

std::optional<Json> normalize_journal_timeline_item(const Json& event, int64_t now_unix_millis) {
  if (!event.is_object()) return std::nullopt;
  auto type_it = event.find("type");
  if (type_it == event.end() || !type_it->is_string()) return std::nullopt;
  // Most of a run's events (message and output deltas) make no item: they cost no allocation.
  const ItemKind* kind = item_kind_of(type_it->get_ref<const std::string&>());
  if (!kind) return std::nullopt;

  Json item = Json::object();
  item["timestamp"] = event_timestamp(event, now_unix_millis);
  item["type"] = kind->item_type;
  kind->copy_fields(item, event);
  // Bounding the finished item covers a long output whichever event key it came from, and reaches
  // into nested values such as "providerItem".
  tool_output::sanitize_tool_output_fields(item);
  return item;
}

std::optional<Json> normalize_journal_timeline_event(const Json& event) {
  return normalize_journal_timeline_event(event, unix_timestamp());
}

void merge_timeline_into_payload(Json& payload, Json::array_t items) {
  if (items.empty() || !payload.is_object()) return;
  // A missing key is inserted as null here, which the next check turns into an object.
  Json& execution_data = payload["execution_data"];
  if (!execution_data.is_object()) execution_data = Json::object();
  execution_data["timeline"] = Json(std::move(items));
}

bool timeline_has_structured_events(const Json::array_t* items) {
  if (!items) return false;
  return std::any_of(items->begin(), items->end(), [](const Json& item) {
    if (!item.is_object()) return false;
    auto type = item.find("type");
    return type != item.end() && type->is_string() &&
           is_structured_timeline_type(type->get_ref<const std::string&>());
  });
}

// The pointer refers into the payload, so it is good only while the payload lives and its timeline
// is not replaced.
const Json::array_t* payload_timeline(const Json& payload) {
  if (!payload.is_object()) return nullptr;
  auto execution_data = payload.find("execution_data");
  if (execution_data == payload.end() || !execution_data->is_object()) return nullptr;
  auto timeline = execution_data->find("timeline");
  if (timeline == execution_data->end() || !timeline->is_array()) return nullptr;
  return &timeline->get_ref<const Json::array_t&>();
}

std::optional<std::string> tool_use_id_of(const Json& object) {
  if (!object.is_object()) return std::nullopt;
  // The first key present decides, so an item whose "toolUseId" is null has no id even if it also
  // carries a textual "id", and no delta can match it.
  const Json* id = first_present(object, {"toolUseId", "tool_use_id", "id"});
  if (!id || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

namespace {

// Appends a streamed tool-output delta to the newest "tool_use" item carrying its tool-use id.
void fold_tool_output_delta(Json::array_t& items, const Json& delta_event) {
  auto id = tool_use_id_of(delta_event);
  auto delta = delta_event.find("delta");
  if (!id || delta == delta_event.end() || !delta->is_string()) return;
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    auto type = it->find("type");
    if (type == it->end() || *type != "tool_use" || tool_use_id_of(*it) != id) continue;
    // The first delta finds no text and starts from empty. The new output is built as a separate
    // string, so the view may point into the text that the assignment replaces.
    auto existing = it->find("toolOutput");
    std::string_view current =
        existing != it->end() && existing->is_string() ? std::string_view(existing->get_ref<const std::string&>())
                                                       : std::string_view();
    (*it)["toolOutput"] = tool_output::append_bounded_tool_output(current, delta->get_ref<const std::string&>());
    return;
  }
}

}  // namespace

Json::array_t build_timeline_from_journal(const std::vector<JournalTimelineRow>& rows, int64_t now_unix_seconds) {
  Json::array_t items;
  for (const auto& row : rows) {
    auto parsed = common::parse_json(row.payload);
    if (!parsed) continue;
    Json event = std::move(*parsed);
    if (event.is_object()) {
      auto type = event.find("type");
      if (type == event.end() || !type->is_string()) event["type"] = row.event_type;
      // Deltas must be caught before normalization, which has no item kind for them and would drop
      // them. The type filled in above lets a payload without its own type be recognised here too.
      if (event["type"] == "tool_output_delta") {
        fold_tool_output_delta(items, event);
        continue;
      }
    }
    if (auto item = normalize_journal_timeline_event(event, now_unix_seconds)) items.push_back(std::move(*item));
  }
  return items;
}

}  // namespace db
