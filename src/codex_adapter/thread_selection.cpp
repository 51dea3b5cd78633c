/*
 * Turns the launcher's wish for a new, resumed or forked thread into one app-server request and
 * reports the outcome as output lines. select_thread normalises the strategy, checks that the ids
 * it needs are present, sends the request through the given function and stores the new id in the
 * turn state. Missing ids lead to fail_provider_thread_reuse and an empty optional, whereas a
 * failed request comes back as an error with no lines written here. The sandbox settings are
 * worked out beforehand by the caller, because the later turn request needs their policy half.
 */
#include "codex_adapter/thread_selection.h"

#include "codex_adapter/item_events.h"
#include "common/json_members.h"
#include "common/unicode_case.h"
#include "common/utf8.h"

namespace codex_adapter {

using common::Json;

namespace {

using common::json_or_null;

}  // namespace

// Later code can rely on getting one of three exact strings. " Resume " becomes "resume", while a
// misspelt strategy quietly means a fresh thread and is not reported as an error.
std::string normalize_thread_strategy(const std::optional<std::string>& strategy) {
  // value_or makes a temporary string that lives until the end of this statement, so the trimmed
  // view of it has to be lower-cased into an owned string right here.
  const std::string normalized = common::unicode_case::to_lower(common::utf8::trim(strategy.value_or("")));
  if (normalized == "fork_at_turn" || normalized == "resume") return normalized;
  return "fresh_thread";
}

// An optional without a value equals no string, so a missing mode passes both tests and reaches
// the last return. The two restricted modes share the same thread-level sandbox name; what
// separates them, such as network access, is carried by the policy object alone.
SandboxSettings sandbox_settings(const std::optional<std::string>& permission_mode, const std::string& cwd) {
  if (permission_mode == "safe-write")
    return {"workspace-write", Json{{"type", "workspaceWrite"},
                                    {"writableRoots", Json::array({cwd})},
                                    {"networkAccess", true},
                                    {"readOnlyAccess", {{"type", "fullAccess"}}}}};
  if (permission_mode == "fully-isolated")
    return {"workspace-write",
            Json{{"type", "workspaceWrite"}, {"writableRoots", Json::array({cwd})}, {"networkAccess", false}}};
  // Unknown modes keep full access here; the launcher refuses them before a run starts.
  return {"danger-full-access", Json{{"type", "dangerFullAccess"}}};
}

Json thread_params(const AdapterArgs& args, const SandboxSettings& sandbox) {
  Json params = {{"model", args.model}, {"cwd", args.cwd}, {"sandbox", sandbox.thread_sandbox}};
  // Without an effort the key is left out altogether instead of being sent as null.
  if (args.reasoning_effort) params["config"] = {{"model_reasoning_effort", *args.reasoning_effort}};
  return params;
}

// The keys of thread_params (model, cwd, sandbox, config) do not overlap with the two ids, so the
// merge cannot replace either of them.
Json build_fork_at_turn_params(const std::string& source_thread_id, const std::string& target_turn_id, const Json& params) {
  return merge_object(Json{{"threadId", source_thread_id}, {"lastTurnId", target_turn_id}}, params);
}

// The stop line comes last, after the details and the message it repeats. The reason code appears
// twice, as fallback reason and as stop reason, while provider_error_code stays the same for every
// reuse failure. Members of extra are merged over the meta object and can therefore replace its
// keys; the callers below pass an empty object.
void fail_provider_thread_reuse(const TurnState& state, const std::string& reason_code, const std::string& message,
                                const std::string& requested_strategy, const std::optional<std::string>& source_thread_id,
                                const std::optional<std::string>& source_turn_id, const Json& extra, const LineSink& sink) {
  Json meta = {{"provider", "codex"},
               {"transport", "app_server"},
               {"provider_client", kProviderClient},
               {"provider_thread_strategy", "fail"},
               {"provider_initial_strategy_selected", requested_strategy},
               {"provider_fallback_strategy_selected", nullptr},
               {"provider_fallback_reason_code", reason_code},
               {"provider_source_thread_id", json_or_null(source_thread_id)},
               {"provider_source_turn_id", json_or_null(source_turn_id)},
               {"provider_error_code", "provider_thread_reuse_failed"},
               {"provider_error_message", message}};
  sink(Json{{"type", "provider_meta"}, {"meta", merge_object(meta, extra)}, {"timestamp", now_ms()}});
  sink(Json{{"type", "error"}, {"content", message}, {"timestamp", now_ms()}});
  sink(Json{{"type", "provider_stop"},
            {"provider_stop_reason", reason_code},
            {"provider_status", "failed"},
            {"final_content", message},
            {"provider_thread_id", json_or_null(state.provider_thread_id)},
            {"provider_turn_id", json_or_null(state.provider_turn_id)},
            {"timestamp", now_ms()}});
}

AdapterResult<std::optional<ThreadChoice>> select_thread(const AdapterArgs& args, const SandboxSettings& sandbox,
                                                         TurnState& state, const RequestFn& request,
                                                         const LineSink& sink) {
  ThreadChoice choice;
  choice.requested_strategy = normalize_thread_strategy(args.provider_thread_strategy);
  choice.selected_strategy = "fresh_thread";
  // The explicit source thread wins; the provider thread id serves as source only when none was
  // given.
  choice.source_thread_id = args.source_provider_thread_id ? args.source_provider_thread_id : args.provider_thread_id;
  const Json params = thread_params(args, sandbox);

  const bool reuse = choice.requested_strategy != "fresh_thread";
  // Both checks run before any request and guard the dereferences in the branches below. The
  // source is tested first, so a fork that lacks both ids is reported as missing its source
  // thread.
  if (reuse && !choice.source_thread_id) {
    fail_provider_thread_reuse(state, "provider_source_thread_missing",
                               "Codex could not " + choice.requested_strategy +
                                   " the provider thread because Quillbay did not have a source provider thread id for "
                                   "the parent node.",
                               choice.requested_strategy, std::nullopt, args.target_provider_turn_id, Json::object(), sink);
    // An empty optional is a successful result without a thread: the failure lines are already
    // written, and the caller only has to end the turn.
    return std::optional<ThreadChoice>();
  }
  if (choice.requested_strategy == "fork_at_turn" && !args.target_provider_turn_id) {
    fail_provider_thread_reuse(state, "provider_target_turn_missing",
                               "Codex could not fork at the selected branch point because Quillbay did not have its "
                               "provider turn id.",
                               choice.requested_strategy, choice.source_thread_id, std::nullopt, Json::object(), sink);
    return std::optional<ThreadChoice>();
  }

  if (choice.requested_strategy == "resume") {
    Json reply = ADAPTER_TRY(request("thread/resume", merge_object(Json{{"threadId", *choice.source_thread_id}}, params)));
    choice.thread_id = ADAPTER_TRY(extract_thread_id(reply));
    // Set only after the reply has yielded a thread id, so the choice does not claim a resumption
    // that failed.
    choice.selected_strategy = "resume";
    choice.resumed = true;
  } else if (choice.requested_strategy == "fork_at_turn") {
    Json reply = ADAPTER_TRY(
        request("thread/fork", build_fork_at_turn_params(*choice.source_thread_id, *args.target_provider_turn_id, params)));
    choice.thread_id = ADAPTER_TRY(extract_thread_id(reply));
    // For a fork, the new thread's id is recorded twice: as the thread to run on and as the mark
    // that it came from a fork. With the other strategies the second stays empty and is reported
    // as null.
    choice.forked_thread_id = choice.thread_id;
    choice.selected_strategy = "fork_at_turn";
  } else {
    // The selected strategy keeps its initial "fresh_thread". A source id may still be set here;
    // it is not sent, but it does count for the lineage below.
    Json reply = ADAPTER_TRY(request("thread/start", params));
    choice.thread_id = ADAPTER_TRY(extract_thread_id(reply));
  }
  // run_turn reads this id from the state when it sets up steering, so it must be stored before
  // returning.
  state.provider_thread_id = choice.thread_id;
  // The lineage ties related threads together. With lineage "L" given, the result is "L"; without
  // it, source thread "T1" gives "T1"; with neither, the new thread "T9" starts its own lineage
  // "T9". A fresh thread with a known source thus still joins that source's lineage.
  choice.lineage_id = args.source_provider_lineage_id ? *args.source_provider_lineage_id
                      : choice.source_thread_id       ? *choice.source_thread_id
                                                      : choice.thread_id;

  // At this point the selected strategy equals the requested one, since a failure has already
  // returned; that is why both fallback members are fixed to null.
  Json meta = {{"provider", "codex"},
               {"transport", "app_server"},
               {"provider_client", kProviderClient},
               {"provider_thread_id", choice.thread_id},
               {"provider_source_thread_id", json_or_null(choice.source_thread_id)},
               {"provider_lineage_id", choice.lineage_id},
               {"provider_thread_strategy", choice.selected_strategy},
               {"provider_initial_strategy_selected", choice.requested_strategy},
               {"provider_fallback_strategy_selected", nullptr},
               {"provider_fallback_reason_code", nullptr},
               {"provider_forked_thread_id", json_or_null(choice.forked_thread_id)},
               {"provider_branch_target_node_id", json_or_null(args.target_node_id)},
               {"provider_target_turn_id", json_or_null(args.target_provider_turn_id)},
               {"provider_model", args.model},
               {"provider_reasoning_effort", json_or_null(args.reasoning_effort)},
               {"provider_run_mode", json_or_null(args.permission_mode)},
               {"provider_thread_resume_enabled", choice.resumed}};
  sink(Json{{"type", "provider_meta"}, {"meta", meta}});
  sink(Json{{"type", "session"}, {"session_id", choice.thread_id}, {"provider", "codex"}, {"transport", "app_server"}});
  sink(trace_line("thread_ready", Json{{"provider_thread_id", choice.thread_id}, {"strategy", choice.selected_strategy}}));
  // The move empties choice, so it has to come after the lines above that read from it.
  return std::optional<ThreadChoice>(std::move(choice));
}

}  // namespace codex_adapter
