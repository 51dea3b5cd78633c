/*
 * Closes a finished turn: it settles the final text and the structured fields from what the turn
 * state has gathered, writes the closing lines and returns the exit code. The completion
 * parameters supply the status and possibly the turn id, which is stored first so that the lines
 * below carry it. The provider_stop line comes last, after the metadata.
 */
#include "codex_adapter/turn_completion.h"

#include "common/json_members.h"

namespace codex_adapter {

using common::Json;

namespace {

using common::json_or_null;

// A missing error, one that is not an object and an absent key all give null, so the result can go
// straight into the metadata.
Json error_member(const std::optional<Json>& provider_error, const char* key) {
  if (!provider_error || !provider_error->is_object()) return nullptr;
  auto it = provider_error->find(key);
  return it == provider_error->end() ? Json(nullptr) : *it;
}

}  // namespace

int handle_turn_completed(TurnState& state, const Json& params, const ThreadChoice& thread, const LineSink& sink) {
  const Json turn = params.is_object() && params.contains("turn") ? params.at("turn") : Json(nullptr);
  // A completion without a status counts as a success.
  const std::string status = get_string(turn, "status").value_or("completed");
  if (auto id = get_string(turn, "id")) state.provider_turn_id = *id;

  // The last message is parsed only if no final response was captured earlier. Merging keeps
  // fields already collected: if that message is plain prose, the parse yields nothing and an
  // earlier commit subject survives.
  if (!state.structured_output.final_response)
    merge_structured_output(state.structured_output, structured_output_from_text(state.last_message_text()));
  const auto& structured = state.structured_output;
  const std::string completed_content =
      structured.final_response && !structured.final_response->empty() ? *structured.final_response : state.final_content();

  Json fields = Json::object();
  if (structured.commit_subject) fields["commit_subject"] = *structured.commit_subject;
  if (structured.commit_body) fields["commit_body"] = *structured.commit_body;
  if (structured.ai_label) fields["ai_label"] = *structured.ai_label;
  if (structured.thread_title) fields["thread_title"] = *structured.thread_title;
  // Absent fields are left out instead of sent as null, and with none present the line is not
  // written.
  if (!fields.empty()) sink(Json{{"type", "provider_meta"}, {"meta", fields}, {"timestamp", now_ms()}});

  sink(trace_line("turn_completed", Json{{"status", status}, {"provider_turn_id", json_or_null(state.provider_turn_id)}}));

  Json methods = Json::array();
  for (const auto& method : state.provider_notification_methods) methods.push_back(method);  // a std::set: byte order
  Json meta = {{"provider_notification_methods", methods},
               {"provider_turn_id", json_or_null(state.provider_turn_id)},
               {"provider_stream",
                {{"first_delta_ts", state.first_delta_ts ? Json(*state.first_delta_ts) : Json(nullptr)},
                 {"delta_count", state.delta_count}}},
               {"provider_error_code", error_member(state.provider_error, "provider_error_code")},
               {"provider_error_message", error_member(state.provider_error, "provider_error_message")},
               {"provider_forked_thread_id", json_or_null(thread.forked_thread_id)},
               {"provider_source_thread_id", json_or_null(thread.source_thread_id)},
               {"provider_thread_strategy", thread.selected_strategy},
               {"provider_lineage_id", thread.lineage_id}};
  sink(Json{{"type", "provider_meta"}, {"meta", meta}});

  // Any other status is a failure: "interrupted" gives the stop reason "error", keeps
  // "interrupted" as provider_status and returns 1.
  const bool completed = status == "completed";
  std::string final_content = completed_content;
  if (!completed) {
    // On failure the structured response is passed over: the provider's error message becomes the
    // final content, or the state's own content if there is no message text.
    const Json message = error_member(state.provider_error, "provider_error_message");
    final_content = message.is_string() ? message.get<std::string>() : state.final_content();
  }
  sink(Json{{"type", "provider_stop"},
            {"provider_stop_reason", completed ? "end_turn" : "error"},
            {"provider_status", status},
            {"final_content", final_content},
            {"provider_thread_id", json_or_null(state.provider_thread_id)},
            {"provider_turn_id", json_or_null(state.provider_turn_id)},
            {"provider_item_id", json_or_null(state.provider_item_id)},
            {"usage", state.usage ? *state.usage : Json(nullptr)},
            {"timestamp", now_ms()}});
  return completed ? 0 : 1;
}

}  // namespace codex_adapter
