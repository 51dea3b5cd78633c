/*
 * Folds a run's events one at a time into its state: the sequence number first, then the liveness
 * marks, then the part belonging to the event's type, and last its timeline item. Message text is
 * kept twice, whole in state.text and as timeline segments, and the message helpers update both.
 * They also remember the latest provider item id, by which a stop event without one finds the
 * message it completes. Events must be folded in order of arrival, since deltas append and later
 * values replace earlier ones.
 */
#include "agents/run_fold.h"

#include <algorithm>

#include "agents/event_keys.h"
#include "agents/timeline.h"
#include "common/utf8.h"
#include "db/payload/artifacts.h"
#include "db/payload/timeline.h"
#include "db/payload/tool_output.h"

namespace agents {

using common::Json;

namespace {

void set_text(std::optional<std::string>& field, const Json& event, std::initializer_list<std::string_view> keys) {
  // Writes only when a text was found, so an event lacking the key keeps what an earlier one set.
  if (auto value = first_present_text(event, keys)) field = std::string(*value);
}

std::optional<std::string_view> provider_item_id_of(const Json& event) {
  return first_present_text(event, {"provider_item_id"});
}

// The stop event's final content becomes the message its provider item names (or the only one).
void place_final_message(AgentRunState& state, const std::string& content, std::optional<std::string_view> event_item_id,
                         int64_t timestamp) {
  std::optional<std::string> item_id;
  // The event's own item id wins over the last one seen. With neither, the messages cannot be told
  // apart, and the final content replaces them all.
  if (event_item_id) item_id = std::string(*event_item_id);
  else if (state.last_provider_item_id) item_id = state.last_provider_item_id;

  auto& timeline = state.timeline;
  auto is_message = [](const Json& item) { return event_type_of(item) == "message"; };
  if (!item_id) {
    std::erase_if(timeline, is_message);
    append_message_timeline_segment_for_item(timeline, content, timestamp, std::nullopt);
    return;
  }
  // Goes from the newest item back, so the latest segment with this id takes the final content.
  for (auto it = timeline.rbegin(); it != timeline.rend(); ++it) {
    if (!is_message(*it) || first_present_text(*it, {"provider_item_id"}) != *item_id) continue;
    if (content.empty()) {
      // A reverse iterator's base lies one past its element, so the base of the next one is the
      // element itself. The erase invalidates the iterators, which is why the loop must be left
      // straight after.
      timeline.erase(std::next(it).base());
    } else {
      (*it)["timestamp"] = timestamp;
      (*it)["content"] = content;
      (*it)["provider_item_id"] = *item_id;
    }
    return;
  }
  // No message carries this id, so the final content becomes a new item at the end.
  append_message_timeline_segment_for_item(timeline, content, timestamp, std::string_view(*item_id));
}

void fold_stop(AgentRunState& state, const Json& event, int64_t timestamp) {
  set_text(state.terminal_status, event, {"provider_status", "status"});
  set_text(state.stop_reason, event, {"provider_stop_reason", "stop_reason"});
  set_text(state.provider_thread_id, event, {"provider_thread_id"});
  set_text(state.provider_turn_id, event, {"provider_turn_id"});
  if (auto usage = event.find("usage"); usage != event.end()) state.usage = *usage;
  // A given final content replaces the gathered text even when it is shorter; without one, the
  // text from deltas and messages stands and the timeline is not rearranged.
  if (auto final_content = first_present_text(event, {"final_content"})) {
    state.text = std::string(*final_content);
    state.final_content = state.text;
    place_final_message(state, state.text, provider_item_id_of(event), timestamp);
  }
}

void fold_message_delta(AgentRunState& state, const Json& event, int64_t timestamp) {
  auto delta = first_present_text(event, {"delta"});
  if (!delta) return;
  // Appended without the repeat check that whole messages go through, so a delta "l" after "Hel"
  // is kept and gives "Hell".
  state.text.append(*delta);
  auto item_id = provider_item_id_of(event);
  if (item_id) state.last_provider_item_id = std::string(*item_id);
  append_message_timeline_segment_for_item(state.timeline, *delta, timestamp, item_id);
}

void fold_message(AgentRunState& state, const Json& event, int64_t timestamp) {
  auto content = first_present_text(event, {"content"});
  if (!content) return;
  // The content may be a growing snapshot, and only its new part may reach the timeline: "Hello"
  // after "Hel" adds "lo".
  std::string added = merge_text_output_into(state.text, *content);
  auto item_id = provider_item_id_of(event);
  if (item_id) state.last_provider_item_id = std::string(*item_id);
  append_message_timeline_segment_for_item(state.timeline, added, timestamp, item_id);
}

// Whether a standard-error line's item still fits the timeline's bounds; one that does not is
// counted as left out.
bool admit_stderr_item(AgentRunState& state, const Json& item) {
  uint64_t bytes = 0;
  if (auto content = item.find("content"); content != item.end() && content->is_string())
    bytes = content->get_ref<const std::string&>().size();
  // A refused line uses up none of the budget. With 10 bytes left, a line of 20 is left out, yet a
  // following one of 5 still gets in. Content that is not a string counts as 0 bytes.
  if (state.stderr_timeline_items >= kMaxStderrTimelineItems ||
      state.stderr_timeline_bytes + bytes > kMaxStderrTimelineBytes) {
    ++state.stderr_left_out;
    return false;
  }
  ++state.stderr_timeline_items;
  state.stderr_timeline_bytes += bytes;
  return true;
}

}  // namespace

void update_run_state_from_event(AgentRunState& state, const Json& event, int64_t now_unix_millis) {
  // Read before the type check, so an event without a type still moves the number. The newest
  // value is taken even when it is lower than the last; a negative one is ignored.
  if (const Json* seq = first_present(event, {"stream_seq"}); seq && seq->is_number_integer()) {
    if (seq->is_number_unsigned()) state.last_stream_seq = seq->get<uint64_t>();
    else if (seq->get<int64_t>() >= 0) state.last_stream_seq = uint64_t(seq->get<int64_t>());
  }
  auto type = event_type_of(event);
  if (!type) return;
  state.idle_ms = 0;
  state.last_event_at_ms = std::max<int64_t>(now_unix_millis, 0);
  state.last_event_type.assign(*type);  // keeps its buffer from one event to the next
  const int64_t timestamp = event_time_or(event, now_unix_millis);

  if (*type == "provider_stop" || *type == "stop") {
    fold_stop(state, event, timestamp);
  } else if (*type == "usage") {
    if (auto usage = event.find("usage"); usage != event.end()) state.usage = *usage;
  } else if (*type == "error" || *type == "stderr") {
    // Blank text gives no reason and so keeps the earlier one; otherwise the latest error or
    // standard-error line wins.
    if (auto text = first_present_text(event, {"data", "content"}))
      if (auto reason = clean_failure_reason(*text)) state.failure_reason = std::move(reason);
  } else if (*type == "trace") {
    update_latency_trace(state, event);
  } else if (*type == "session") {
    if (auto id = event.find("session_id"); id != event.end()) state.meta["agent_session_id"] = *id;
    if (auto provider = event.find("provider"); provider != event.end())
      state.meta["agent_session_provider"] = *provider;
  } else if (*type == "message_delta") {
    fold_message_delta(state, event, timestamp);
  } else if (*type == "provider_meta") {
    if (auto meta = event.find("meta"); meta != event.end() && meta->is_object()) merge_json_maps(state.meta, *meta);
  } else if (*type == "message_completed" || *type == "message") {
    fold_message(state, event, timestamp);
  } else if (*type == "tool_output_delta") {
    auto id = first_present_text(event, {"toolUseId", "tool_use_id", "id"});
    auto delta = first_present_text(event, {"delta"});
    // The append answers true while the stored output holds the truncation marker, and the call's
    // id is then noted as truncated.
    if (id && delta && append_tool_output_delta(state.timeline, *id, *delta))
      state.truncated_tool_calls.emplace(*id);
  } else if (*type == "artifact_registered") {
    if (auto artifact = event.find("artifact"); artifact != event.end() && artifact->is_object())
      (void)artifacts::upsert_artifact_in_execution_data(state.context.execution_data, *artifact);
  } else if (*type == "controller_stop_requested") {
    state.cancel_requested = true;
    set_text(state.stop_reason, event, {"stop_reason"});
  }

  // Runs for unknown types too. The standard-error bounds are applied only here, after the failure
  // reason was taken, so a line left out of the timeline can still explain a failure.
  if (auto item = normalize_timeline_event(event, now_unix_millis)) {
    if (*type == "stderr" && !admit_stderr_item(state, *item)) return;
    state.timeline.push_back(std::move(*item));
  }
}

std::optional<Json> stderr_summary_item(const AgentRunState& state, int64_t timestamp) {
  if (state.stderr_left_out == 0) return std::nullopt;
  return Json{{"type", "error"},
              {"timestamp", timestamp},
              {"content", state.stderr_left_out == 1
                              ? std::string("1 more standard-error line was left out of the timeline.")
                              : std::to_string(state.stderr_left_out) +
                                    " more standard-error lines were left out of the timeline."}};
}

void merge_json_maps(Json& target, const Json& source) {
  // A null target is not turned into an object: it stays null and the source is dropped.
  if (!target.is_object() || !source.is_object()) return;
  for (const auto& [key, value] : source.items()) {
    auto it = target.find(key);
    // {"a": {"x": 1}} merged with {"a": {"y": 2}, "b": 3} becomes {"a": {"x": 1, "y": 2}, "b": 3}.
    if (it != target.end()) merge_json_value(*it, value);
    else target[key] = value;
  }
}

void merge_json_value(Json& target, const Json& source) {
  if (target.is_object() && source.is_object()) merge_json_maps(target, source);
  else target = source;
}

std::string merge_text_output(std::string_view existing, std::string_view incoming) {
  std::string out(existing);
  (void)merge_text_output_into(out, incoming);
  return out;
}

std::string merge_text_output_into(std::string& existing, std::string_view incoming) {
  if (incoming.empty()) return {};
  if (existing.empty() || incoming.starts_with(existing)) {
    // The added part is cut out before existing grows to the full text, as its old length marks
    // the cut. Equal texts give an empty part.
    std::string added(incoming.substr(existing.size()));
    existing.assign(incoming);
    return added;
  }
  // After "Hello", the piece "lo" is a suffix and is dropped, while " you" is appended.
  bool repeats = existing.starts_with(incoming) || existing.ends_with(incoming);
  if (incoming.size() > existing.size() || !repeats) {
    existing.append(incoming);
    return std::string(incoming);
  }
  return {};
}

std::string derive_incremental_text(std::string_view previous, std::string_view current) {
  if (current.empty()) return {};
  if (previous.empty()) return std::string(current);
  if (previous == current || previous.starts_with(current)) return {};
  if (current.starts_with(previous)) return std::string(current.substr(previous.size()));
  // Tries the longest overlap first: for "abcd" and "cdef", lengths 4 and 3 fail and 2 matches
  // "cd", leaving "ef". Stopping at 1 keeps the unsigned counter from wrapping.
  for (size_t k = std::min(previous.size(), current.size()); k >= 1; --k) {
    // A cut inside a multi-byte character would make the answer start with a broken one.
    if (!common::utf8::is_char_boundary(current, k)) continue;
    if (previous.ends_with(current.substr(0, k))) return std::string(current.substr(k));
  }
  // Catches a piece from the middle, which no overlap finds: "llo" within "Hello you" is nothing
  // new.
  if (previous.find(current) != std::string_view::npos) return {};
  return std::string(current);
}

bool append_tool_output_delta(Json::array_t& timeline, std::string_view tool_use_id, std::string_view delta) {
  if (delta.empty() || timeline.empty()) return false;
  for (auto it = timeline.rbegin(); it != timeline.rend(); ++it) {
    if (event_type_of(*it) != "tool_use" || db::tool_use_id_of(*it) != tool_use_id) continue;
    Json& output = (*it)["toolOutput"];
    // The index operator creates a missing key as null, and get_ref needs a string, so anything
    // else is first replaced by an empty text.
    if (!output.is_string()) output = "";
    std::string& text = output.get_ref<std::string&>();
    tool_output::append_bounded_tool_output_into(text, delta);
    return text.find(tool_output::kMarker) != std::string::npos;
  }
  return false;
}

void update_latency_trace(AgentRunState& state, const Json& event) {
  auto name = first_present_text(event, {"name"});
  if (!name) return;
  // Built afresh, so a second trace of the same name replaces the whole earlier mark, and keys the
  // event lacks are not carried over.
  Json mark = Json::object();
  for (std::string_view key : {"ts", "source", "detail"})
    if (auto it = event.find(key); it != event.end()) mark[std::string(key)] = *it;
  if (auto trace_id = first_present_text(event, {"trace_id"})) state.latency_trace.trace_id = std::string(*trace_id);
  state.latency_trace.marks[std::string(*name)] = std::move(mark);
}

std::optional<std::string> clean_failure_reason(std::string_view text) {
  std::string_view trimmed = common::utf8::trim(text);
  // Trimming comes before the cut, so leading blanks do not use up the character limit.
  if (trimmed.empty()) return std::nullopt;
  return std::string(common::utf8::truncate_chars(trimmed, kFailureReasonMaxChars));
}

}  // namespace agents
