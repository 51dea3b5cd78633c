/*
 * Closes a run in two stages. Under the run's lock its live state is moved into a snapshot; with
 * the lock released, the snapshot goes through the git and store work and the ledger records the
 * outcome. After a success the clean-up and the acknowledgement run at once or are left with the
 * registry for the child's exit. After a failure the lock is taken again and the snapshot's text
 * and timeline go back into the state. The `finalized` flag links the stages: it is set when the
 * snapshot is taken and cleared when it is given back.
 */
#include "agents/finalize.h"

#include <utility>

#include "agents/agent_state.h"
#include "agents/cleanup.h"
#include "agents/logged_write.h"
#include "agents/node_snapshot.h"
#include "agents/worktree_finalize.h"
#include "agents/event_keys.h"
#include "agents/execution_data.h"
#include "agents/run_fold.h"
#include "agents/timeline.h"
#include "common/quote.h"
#include "db/ledger/ledger.h"
#include "db/store.h"
#include "log/logging.h"
#include "process/stop_gate.h"

namespace agents {

using common::Json;

namespace {

const char* flag(bool value) { return value ? "true" : "false"; }

// A usage count: a JSON integer that fits in 64 bits, else absent.
std::optional<int64_t> usage_count(const Json& usage, std::string_view key, std::string_view fallback_key) {
  // The fallback key counts only when the first one yields no value: a first value that is present
  // but no integer gives none, not the fallback's count.
  if (!usage.is_object()) return std::nullopt;
  const Json* value = first_present(usage, {key});
  if (!value) value = first_present(usage, {fallback_key});
  if (!value) return std::nullopt;
  return as_int64(*value);
}

Json latency_trace_json(const LatencyTraceState& trace, int64_t now_unix_millis) {
  Json summary = Json::object();
  const Json& marks = trace.marks;
  // A mark is read as an object with a "ts" member; any other shape gives none, which only leaves
  // the summary without its figure.
  auto ts_of = [&](std::string_view name) -> std::optional<int64_t> {
    if (!marks.is_object()) return std::nullopt;
    auto mark = marks.find(std::string(name));
    if (mark == marks.end() || !mark->is_object()) return std::nullopt;
    auto ts = mark->find("ts");
    if (ts == mark->end()) return std::nullopt;
    return as_int64(*ts);
  };
  auto rendered = ts_of("first_visible_text_rendered");
  auto clicked = ts_of("send_clicked");
  // Needs both marks in order: a click at 1000 and a rendering at 1450 give 450, while a rendering
  // at 900 leaves the summary empty, so no negative delay is written.
  if (rendered && clicked && *rendered >= *clicked) summary["first_visible_text_rendered"] = *rendered - *clicked;
  return Json{{"trace_id", trace.trace_id ? Json(*trace.trace_id) : Json()},
              {"marks", marks},
              {"summary_ms", std::move(summary)},
              {"updated_at_ts", std::max<int64_t>(now_unix_millis, 0)}};
}

std::optional<db::RunStatus> ledger_status(std::string_view status) {
  return db::run_status_from_text(status);
}

// The terminal status of a run that reported none: cancelled after a stop request, else failed.
std::string status_without_report(const AgentRunState& state) {
  return std::string(db::to_text(state.cancel_requested ? db::RunStatus::cancelled : db::RunStatus::failed));
}

template <class F>
void ledger_write(db::Store* store, std::string_view what, std::string_view node, F&& fn) {
  // Without a store fn is not called. Callers get no result either way, so a ledger write cannot
  // change how the finalisation goes on.
  if (store) write_or_log(*store, what, node, std::forward<F>(fn));
}

}  // namespace

bool is_failure_status(std::string_view status) {
  const std::optional<db::RunStatus> parsed = db::run_status_from_text(status);
  // Text that names no known status, or one that is not terminal yet, is not a failure.
  return parsed && db::is_terminal(*parsed) && parsed != db::RunStatus::completed && parsed != db::RunStatus::cancelled;
}

std::optional<AgentRunSnapshot> build_finalize_snapshot(AgentRunState& state, std::string_view assistant_node_id,
                                                        int64_t now_unix_millis) {
  // The test and the set below form one step only because the caller holds the lock; two callers
  // that both saw false would each take the text.
  if (state.finalized) return std::nullopt;
  state.finalized = true;
  if (!state.terminal_status) state.terminal_status = status_without_report(state);

  AgentRunSnapshot snapshot;
  snapshot.assistant_node_id = std::string(assistant_node_id);
  snapshot.run_id = state.context.run_id;
  snapshot.status = *state.terminal_status;
  // The text and the timeline move into the snapshot: a finalised run no longer reads them, and a
  // long answer is then held once, not once more for every copy. A failed attempt gives them back
  // (give_back_finalize_snapshot).
  if (state.final_content) {
    snapshot.content = std::move(*state.final_content);
    // A moved-from optional still counts as filled. Without the reset, give_back_finalize_snapshot
    // would take the leftover for newer final content and drop the real one.
    state.final_content.reset();
    snapshot.content_was_final = true;
  } else {
    // The state is left with an empty string, so text streamed during the attempt gathers there by
    // itself and can be appended when the snapshot is given back.
    snapshot.content = std::exchange(state.text, std::string());
  }

  // A copy: the context keeps its own execution data unchanged, so another attempt starts from the
  // same base.
  Json data = state.context.execution_data.is_object() ? state.context.execution_data : Json::object();
  Json meta = Json::object();
  if (auto it = data.find("meta"); it != data.end() && it->is_object()) meta = *it;
  // Order decides who wins: the live meta is merged into the context's, and the provider ids are
  // set last, replacing values already under those keys.
  merge_json_maps(meta, state.meta);
  if (state.provider_thread_id) meta["provider_thread_id"] = *state.provider_thread_id;
  if (state.provider_turn_id) meta["provider_turn_id"] = *state.provider_turn_id;
  data["meta"] = std::move(meta);
  if (state.usage) data["usage"] = *state.usage;
  data["timeline"] = std::exchange(state.timeline, Json::array_t());
  // The calls already seen truncated stay known; the items folded from now on are looked at anew.
  state.tool_truncation_scanned = 0;
  if (auto summary = stderr_summary_item(state, std::max<int64_t>(now_unix_millis, 0))) {
    data["timeline"].push_back(std::move(*summary));
    // Lets give_back_finalize_snapshot drop the item again; the next attempt asks for the summary
    // anew and would otherwise show it twice.
    snapshot.timeline_summary_added = true;
  }
  data["current_run_id"] = snapshot.run_id;
  data["last_terminal_status"] = snapshot.status;
  if (state.stop_reason) data["stop_reason"] = *state.stop_reason;
  if (is_failure_status(snapshot.status)) {
    // The run's own failure reason goes first and the stop reason stands in for it. When cleaning
    // leaves nothing, the key is not touched.
    const auto& reason = state.failure_reason ? state.failure_reason : state.stop_reason;
    if (reason)
      if (auto cleaned = clean_failure_reason(*reason)) data["failure_reason"] = *cleaned;
  }
  if (state.last_stream_seq) data["last_stream_seq"] = *state.last_stream_seq;
  if (state.latency_trace.trace_id || (state.latency_trace.marks.is_object() && !state.latency_trace.marks.empty()))
    data["latency_trace"] = latency_trace_json(state.latency_trace, now_unix_millis);

  if (state.usage) {
    snapshot.input_tokens = usage_count(*state.usage, "input_tokens", "prompt_tokens");
    snapshot.output_tokens = usage_count(*state.usage, "output_tokens", "completion_tokens");
    std::optional<int64_t> total;
    if (state.usage->is_object())
      if (auto it = state.usage->find("total_tokens"); it != state.usage->end()) total = as_int64(*it);
    // A total is worked out only when the usage has no usable one: 1200 in and 300 out give 1500.
    // With one count missing, or a sum beyond 64 bits, the total stays absent.
    if (!total && snapshot.input_tokens && snapshot.output_tokens) {
      int64_t sum;
      if (!__builtin_add_overflow(*snapshot.input_tokens, *snapshot.output_tokens, &sum)) total = sum;
    }
    snapshot.total_tokens = total;
  }
  snapshot.execution_data = std::move(data);
  snapshot.git_branch_name = state.context.git_branch_name;
  snapshot.repo_path = state.context.repo_path;
  snapshot.parent_commit = state.context.parent_commit;
  snapshot.author_name = state.context.author_name;
  snapshot.auth_user_id = state.context.auth_user_id;
  return snapshot;
}

void give_back_finalize_snapshot(AgentRunState& state, AgentRunSnapshot& snapshot) {
  state.finalized = false;
  // What was folded since the snapshot was taken comes after what it took.
  if (snapshot.content_was_final) {
    // Final content that arrived during the attempt is newer and stays; the snapshot's is then
    // dropped.
    if (!state.final_content) state.final_content = std::move(snapshot.content);
  } else {
    // With "Hel" taken and "lo" streamed since, the state gets "Hello" back.
    snapshot.content.append(state.text);
    state.text = std::move(snapshot.content);
  }
  snapshot.content.clear();
  if (auto it = snapshot.execution_data.find("timeline"); it != snapshot.execution_data.end() && it->is_array()) {
    Json::array_t taken = std::move(it->get_ref<Json::array_t&>());
    // The summary was pushed after the run's own items, so it is the last one here.
    if (snapshot.timeline_summary_added && !taken.empty()) taken.pop_back();
    // A message folded since started an item of its own in the emptied timeline: it joins the
    // taken timeline's last message as it would have joined it there.
    for (size_t i = 0; i < state.timeline.size(); ++i) {
      Json& item = state.timeline[i];
      const auto content = first_present_text(item, {"content"});
      // Only the first item can continue a message that the snapshot cut in two; later ones
      // already follow an item folded after the cut. A missing timestamp counts as 0.
      if (i == 0 && event_type_of(item) == "message" && content) {
        const auto timestamp = as_int64(item.value("timestamp", Json()));
        append_message_timeline_segment_for_item(taken, *content, timestamp.value_or(0),
                                                 first_present_text(item, {"provider_item_id"}));
      } else {
        taken.push_back(std::move(item));
      }
    }
    state.timeline = std::move(taken);
    // The merged timeline holds the taken items before the new ones, so a position counted in the
    // short timeline no longer fits and the scan starts over.
    state.tool_truncation_scanned = 0;
  }
}

std::optional<std::string> finalize_run_state_if_ready(const app::AppHandle& app, const RunDeps& deps,
                                                       std::string_view node_id, FinalizeCaller caller) {
  AgentState* registry = deps.registry.get();
  if (!registry) return std::nullopt;
  auto found = registry->run_state(node_id);
  // A failed lookup and an unregistered node end alike: there is no live state to finalise.
  if (!found || !*found) return std::nullopt;
  SharedRunState run = *found;
  const std::string node(node_id);
  // Once the application shuts down no finalisation starts: the run is left for the next start,
  // which finalises it from its journal.
  if (stop_gate::stop_begun()) {
    logging::backend_log("[AGENT_WORKTREE] event=finalize_left_for_next_start node_id=" + node);
    return std::nullopt;
  }

  std::optional<AgentRunSnapshot> snapshot;
  std::optional<std::string> status;
  {
    auto locked = run->lock();
    if (!locked) {
      logging::backend_log("[AGENT_WORKTREE] event=finalize_state.lock_failed node_id=" + node + " err=" +
                           locked.error());
      return std::nullopt;
    }
    AgentRunState& state = **locked;
    logging::backend_log("[AGENT_WORKTREE] event=finalize_state.enter node_id=" + node +
                         " terminal_status=" + common::debug_optional(state.terminal_status) +
                         " cancel_requested=" + flag(state.cancel_requested) +
                         " already_finalized=" + flag(state.finalized) + " repo=" + common::debug_optional(state.context.repo_path) +
                         " parent_commit=" + common::debug_optional(state.context.parent_commit));
    // Set before the snapshot is tried, because the status is dereferenced below even when no
    // snapshot is built.
    if (!state.terminal_status) state.terminal_status = status_without_report(state);
    status = state.terminal_status;
    snapshot = build_finalize_snapshot(state, node, app.clock().now_unix_millis());
    logging::backend_log("[AGENT_WORKTREE] event=finalize_state.snapshot node_id=" + node +
                         " built=" + flag(snapshot.has_value()) + " terminal_status=" + common::debug_optional(status));
  }
  // The run is finalised already or another call is at it: only the session status is refreshed,
  // without a repository path, and no durable work is repeated.
  if (!snapshot) {
    update_local_session_status(deps.store.get(), node, *status, std::nullopt);
    return status;
  }

  // Comes before the long work, so the ledger shows the finalizing phase and the counted attempt
  // while git runs. Both changes share one transaction.
  ledger_write(deps.store.get(), "finalize_attempt", node, [&](db::Tx& tx) -> Status {
    TRY(db::ledger::increment_agent_run_finalize_attempt(tx, node));
    return db::ledger::update_agent_run_phase(tx, node, db::RunStatus::finalizing, db::RunPhase::finalizing_stream,
                                              std::nullopt);
  });
  // A missing store becomes an ordinary failed outcome and takes the same path as a failed git or
  // store step below.
  auto outcome = deps.store ? finalize_run_snapshot(app, deps, *snapshot)
                            : Result<FinalizeOutcome>(fail(std::string("The store is not open.")));
  if (outcome) {
    // The ledger closes with the status in the acknowledgement, not the snapshot's; text that
    // names no known status closes the run as failed.
    const db::RunStatus closing = ledger_status(outcome->ack.status).value_or(db::RunStatus::failed);
    ledger_write(deps.store.get(), "finalized", node, [&](db::Tx& tx) {
      return db::ledger::mark_agent_run_finalized(tx, node, closing, outcome->server_final_persisted,
                                                  outcome->ack.output_commit_sha);
    });
    // Captures copies, since the registry may run it from the exit handler after this function has
    // returned and its snapshot and outcome are gone.
    auto tail = [app, deps, node, repo = snapshot->repo_path, ack = outcome->ack, note = outcome->sync_note] {
      cleanup_worktree_after_finalize(deps, node, repo, "cleanup_after_local_finalize_queued_sync");
      emit_finalize_ack(app, deps, node, ack);
      logging::backend_log("[RCSTRM] finalize_upload_queued_for_retry session_id=" + node + " err=" + note);
    };
    // The child may still be shutting down: its exit handler cleans up once it has seen the exit.
    bool deferred = false;
    // Only the output reader may come before the child's exit. If the registry does not take the
    // work, or the call fails, `deferred` stays false and the tail runs here; the exit handler's
    // own call runs it directly.
    if (caller == FinalizeCaller::output_reader)
      if (auto left = registry->leave_for_exit(node, tail)) deferred = *left;
    if (!deferred) tail();
  } else if (stop_gate::stop_begun()) {
    // The shutdown ended the finalisation's git (or closed the store under it): the failure is the
    // stop's, not the run's. Nothing of it is recorded; the next start finalises the run again from
    // its journal.
    if (auto locked = run->lock()) give_back_finalize_snapshot(**locked, *snapshot);
    logging::backend_log("[RCSTRM] finalize_abandoned_at_shutdown session_id=" + node + " err=" + outcome.error());
    return std::nullopt;
  } else {
    // Must come before the give-back, which empties the snapshot's content and timeline: in the
    // other order the node would be saved without its answer.
    if (Status saved = persist_local_node_snapshot(app, deps.store.get(), *snapshot); !saved)
      logging::backend_log("[RCSTRM] finalize_failed_snapshot_persist_failed session_id=" + node +
                           " err=" + saved.error());
    // A later call tries again, from the text and timeline the snapshot gives back.
    if (auto locked = run->lock()) give_back_finalize_snapshot(**locked, *snapshot);
    // The phase with its error and the request for user action go into one transaction.
    ledger_write(deps.store.get(), "failed_finalization", node, [&](db::Tx& tx) -> Status {
      TRY(db::ledger::update_agent_run_phase(tx, node, db::RunStatus::failed_finalization,
                                             db::RunPhase::failed_finalization, outcome.error()));
      return db::ledger::mark_agent_run_needs_user_action(tx, node, kFinalizationBlockedReason);
    });
    logging::backend_log("[RCSTRM] finalize_failed session_id=" + node + " err=" + outcome.error());
  }
  // Reached after a success and after a failed attempt. The status and the repository path are
  // still there, as the give-back leaves them in the snapshot.
  update_local_session_status(deps.store.get(), node, snapshot->status, snapshot->repo_path);
  // This is how the run ended, not whether finalising worked: a completed run whose git work
  // failed still returns "completed".
  return snapshot->status;
}

void run_work_left_for_exit(AgentState& registry, std::string_view assistant_node_id) {
  // Nothing runs when the lookup fails or no work was left for this node.
  auto work = registry.take_work_left_for_exit(assistant_node_id);
  if (work && *work) (*work)();
}

}  // namespace agents
