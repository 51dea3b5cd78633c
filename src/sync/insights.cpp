/*
 * Stores insights, their candidates and the user's feedback, and queues sync events for insight
 * upserts and dismissals. A background run is parsed into drafts, written in one transaction that
 * surfaces at most one chosen id, and then mirrored through the same upsert the page uses. Upserts
 * and dismissals change the local row and enqueue their event in one transaction, then answer with
 * the queued row or a local-only record. Input is checked and JSON text prepared before the write
 * begins.
 */
#include "sync/insights.h"

#include <algorithm>

#include "common/json_members.h"
#include "common/utf8.h"
#include "db/insights/insights.h"
#include "db/store_clock.h"

namespace insights {

using common::Json;

namespace {

using common::member;

// Compared exactly, so "Seen" is refused.
constexpr std::string_view kFeedbackActions[] = {"seen", "copied", "ignored", "expanded", "promoted", "dismissed"};

// Returns the text untrimmed, and blank text counts as present, unlike required_text below.
std::optional<std::string> string_member(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// Text whose trimmed form is not blank, trimmed.
std::optional<std::string> required_text(const Json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  std::string_view trimmed = common::utf8::trim(value->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The stored outbox row of a key an enqueue answered, or the local-only record of an event that
// was not stored (no cloud backup).
Result<db::LocalSyncEventRow> queued_row(db::Tx& tx, const std::optional<std::string>& key,
                                         std::string_view missing_message, const std::string& workspace_id,
                                         const std::optional<std::string>& user_id, std::string_view insight_id,
                                         std::string_view event_type, const std::string& payload) {
  // No key means the enqueue stored nothing, so the answer is built from the same values the event
  // would have had, and the caller gets the same row type either way.
  if (!key)
    return db::outbox::local_only_sync_event(workspace_id, user_id, "insight", insight_id, event_type, payload,
                                             tx.now_unix_seconds());
  // Read through the same transaction, so the row just enqueued is visible. A key without a row is
  // an error, reported with the caller's own message.
  auto row = TRY(db::outbox::get_local_sync_event_by_idempotency_key(tx, *key));
  if (!row) return fail(std::string(missing_message));
  return std::move(*row);
}

// The status each scored candidate is stored with.
std::string candidate_status(const InsightCandidateDraft& draft, const std::optional<std::string>& chosen) {
  // The chosen id wins over the scores. Otherwise 0.4 is a softer bar than the gate's 0.48: a
  // draft at priority 0.4425 fails the gate yet is kept as "validated", while one at 0.35 is
  // "archived".
  if (chosen && draft.id == *chosen) return "surfaced";
  return draft.passes_gate || draft.priority >= 0.4 ? "validated" : "archived";
}

}  // namespace

Result<std::pair<uint64_t, uint64_t>> persist_background_insight_candidates_for_user(db::Store& store,
                                                                                     BackgroundInsightRun run) {
  std::vector<InsightCandidateDraft> drafts;
  // Each candidate is moved out of the run, so run.candidates must not be read afterwards. Those
  // without a claim are dropped here and are not part of the returned count.
  for (auto& candidate : run.candidates)
    if (auto draft = parse_insight_candidate(run.context, std::move(candidate), store.clock()))
      drafts.push_back(std::move(*draft));
  // A run with no usable candidate writes nothing at all, not even its summary as an observation.
  if (drafts.empty()) return std::pair<uint64_t, uint64_t>{0, 0};

  // What the upsert after the transaction needs, copied out as text so that it does not depend on
  // the transaction.
  struct Mirror {
    std::string id;
    std::string payload;
    std::string mutation_id;
  };
  const InsightRunContext& context = run.context;
  auto mirrors = TRY(store.write([&](db::Tx& tx) -> Result<std::vector<Mirror>> {
    // A failing count must not be read as "nothing open": that could surface a second insight for
    // the node.
    const int64_t open = TRY(db::insights::count_open_surfaced_insights(tx, context.workspace_id, context.parent_node_id));
    std::optional<std::string> chosen;
    // An insight already open for this parent node blocks surfacing; the new drafts are still
    // stored, as "validated" or "archived".
    if (open == 0) {
      const InsightCandidateDraft* best = nullptr;
      // Only drafts that pass the gate compete, and >= lets the later one win a tie: priorities
      // 0.6, 0.7, 0.7 choose the third.
      for (const auto& draft : drafts)
        if (draft.passes_gate && (!best || draft.priority >= best->priority)) best = &draft;
      if (best) chosen = best->id;
    }
    // Taken once, so the observation, candidates, explorations and surfacing of one run carry the
    // same time.
    const std::string now_text = db::chrono_like_now(tx.clock());
    TRY(db::insights::insert_background_observation(tx, context.workspace_id, context.parent_node_id, run.summary,
                                                    now_text));
    std::vector<Mirror> out;
    for (const auto& draft : drafts) {
      const std::string status = candidate_status(draft, chosen);
      TRY(db::insights::upsert_insight_candidate(
          tx, {draft.id, context.workspace_id, context.parent_node_id, draft.agent_kind, draft.claim, draft.rationale,
               status, draft.novelty_score, draft.relevance_score, draft.actionability_score, draft.risk_score,
               draft.timing_score, draft.confidence, context.source_run_node_id, common::to_compact(draft.payload),
               now_text}));
      TRY(db::insights::insert_insight_exploration(tx, draft.id, context.source_run_node_id,
                                                   common::to_compact(draft.exploration), now_text));
      // The other drafts end here: stored locally as candidates, but neither surfaced nor mirrored
      // as insights.
      if (status != "surfaced") continue;
      TRY(db::insights::surface_insight_candidate(tx, draft.id, context.workspace_id, draft.surface_reason,
                                                  draft.priority, now_text));
      // Works on a copy, because the candidate row above was stored without these three members
      // and the draft is const here. They go at the top level of the insight's payload.
      Json payload = draft.payload;
      payload["surfaceReason"] = draft.surface_reason;
      payload["priority"] = draft.priority;
      payload["status"] = "surfaced";
      // The mutation id is derived, not random: run node "r1" and candidate "c7" give "r1:c7", and
      // the same pair gives the same id again.
      out.push_back({draft.id, common::to_compact(payload), context.source_run_node_id + ":" + draft.id});
    }
    return out;
  }));

  uint64_t mirrored = 0;
  // Runs after the transaction above has returned, since each upsert opens a write of its own on
  // the store.
  for (const auto& mirror : mirrors) {
    TRY(upsert_local_insight_payload_for_user(store, context.workspace_id, run.user_id, mirror.id, mirror.payload,
                                              mirror.mutation_id));
    ++mirrored;
  }
  // The first number counts the drafts stored, the second the insights mirrored.
  return std::pair<uint64_t, uint64_t>{drafts.size(), mirrored};
}

Result<std::vector<db::LocalInsightCandidateRow>> list_local_insight_candidates(db::Store& store,
                                                                              std::string_view workspace_id) {
  return store.read([&](db::ReadTx& tx) { return db::insights::list_local_insight_candidates(tx, workspace_id); });
}

Result<db::LocalSyncEventRow> upsert_local_insight_payload_for_user(db::Store& store, std::string_view workspace_id,
                                                                    const std::optional<std::string>& user_id,
                                                                    std::string_view insight_id,
                                                                    std::string_view payload_json,
                                                                    const std::optional<std::string>& mutation_id) {
  auto parsed = common::parse_json(payload_json);
  // The parser's message goes to the caller unchanged; no row has been touched yet.
  if (!parsed) return fail(parsed.error());
  const Json& payload = *parsed;
  auto content = required_text(member(payload, "content"));
  if (!content) return fail(std::string(kContentRequired));
  const Json* parent_value = member(payload, "parentNodeId");
  // The second spelling is tried only when the first key is absent. A "parentNodeId" that is
  // present but blank or not text fails the call even if "parent_node_id" is good.
  if (!parent_value) parent_value = member(payload, "parent_node_id");
  auto parent = required_text(parent_value);
  if (!parent) return fail(std::string(kParentRequired));

  db::insights::LocalInsightWrite insight;
  insight.id = insight_id;
  insight.workspace_id = workspace_id;
  insight.agent_type = string_member(payload, "agentType").value_or("hypothesis");
  const Json* is_local = member(payload, "isLocal");
  // Missing or not a boolean counts as local; only an explicit false turns it off.
  insight.is_local = is_local && is_local->is_boolean() ? is_local->get<bool>() : true;
  insight.content = std::move(*content);
  insight.full_exploration = string_member(payload, "fullExploration");
  insight.reasoning = string_member(payload, "reasoning");
  insight.source_workspace_id = string_member(payload, "sourceWorkspaceId");
  insight.source_file_id = string_member(payload, "sourceFileId");
  insight.parent_node_id = std::move(*parent);
  insight.source_run_node_id = string_member(payload, "sourceRunNodeId");
  // Kept as compact JSON text whatever its type, since it is stored and not interpreted here.
  if (const Json* results = member(payload, "validationResults")) insight.validation_results_json = common::to_compact(*results);
  // The row keeps the caller's text exactly as given, while the event below carries the parsed
  // payload written out again, so the two may differ in spacing.
  insight.payload_json = payload_json;
  insight.created_at = string_member(payload, "createdAt");

  const std::string workspace(workspace_id);
  const std::string event_payload =
      common::to_compact(Json{{"action", "upsert"}, {"insight", payload}, {"workspaceId", workspace}});
  // The row and its event share one transaction, so a failed enqueue is returned from inside the
  // write instead of after the insight was stored on its own.
  return store.write([&](db::Tx& tx) -> Result<db::LocalSyncEventRow> {
    TRY(db::insights::upsert_local_insight_row(tx, insight));
    auto key = TRY(db::outbox::enqueue_local_sync_event(tx, workspace, user_id, "insight", insight_id, "insight.upsert",
                                                        event_payload, mutation_id));
    return queued_row(tx, key, "Failed to read enqueued insight sync event.", workspace, user_id, insight_id,
                      "insight.upsert", event_payload);
  });
}

Result<std::vector<db::LocalInsightRow>> list_local_insights(db::Store& store, std::string_view workspace_id) {
  return store.read([&](db::ReadTx& tx) { return db::insights::list_local_insights(tx, workspace_id); });
}

Result<db::LocalSyncEventRow> local_first_dismiss_insight(db::Store& store, std::string_view workspace_id,
                                                          std::string_view current_user_id,
                                                          std::string_view insight_id) {
  const std::string workspace(workspace_id);
  // The enqueue takes an optional user; a dismissal always names one, while an upsert may come
  // without.
  const std::optional<std::string> user{std::string(current_user_id)};
  const std::string context = common::to_compact(Json{{"userId", *user}, {"workspaceId", workspace}});
  const std::string event_payload =
      common::to_compact(Json{{"action", "dismiss"}, {"insightId", std::string(insight_id)}, {"workspaceId", workspace}});
  return store.write([&](db::Tx& tx) -> Result<db::LocalSyncEventRow> {
    TRY(db::insights::dismiss_insight(tx, workspace, insight_id));
    // The dismissal is also recorded as "dismissed" feedback, with the user and workspace as its
    // context, before the event is queued.
    TRY(db::insights::insert_insight_feedback(tx, insight_id, "dismissed", context, db::chrono_like_now(tx.clock())));
    auto key = TRY(db::outbox::enqueue_local_sync_event(tx, workspace, user, "insight", insight_id, "insight.dismiss",
                                                        event_payload, std::nullopt));
    return queued_row(tx, key, "Failed to read enqueued insight dismiss event.", workspace, user, insight_id,
                      "insight.dismiss", event_payload);
  });
}

Status record_local_insight_feedback(db::Store& store, std::string_view workspace_id, std::string_view current_user_id,
                                     std::string_view insight_id, std::string_view action,
                                     const std::optional<std::string>& context_json) {
  // Checked before anything is parsed or written, so an unknown action leaves the store as it was.
  if (std::find(std::begin(kFeedbackActions), std::end(kFeedbackActions), action) == std::end(kFeedbackActions))
    return fail("Unsupported insight feedback action: " + std::string(action));
  Json context = Json::object();
  if (context_json) {
    auto parsed = common::parse_json(*context_json);
    // Feedback is not refused over its context: text that does not parse becomes null and is
    // wrapped below. So "5" gives {"value": 5}, broken text gives {"value": null}, and an object
    // is used as it is.
    Json value = parsed ? std::move(*parsed) : Json(nullptr);
    context = value.is_object() ? std::move(value) : Json{{"value", std::move(value)}};
  }
  // Set after the caller's context is in place, so the call's own workspace and user replace
  // members of the same name.
  context["workspaceId"] = std::string(workspace_id);
  context["userId"] = std::string(current_user_id);
  // Read from the context whatever the action is; a value that is not text counts as none.
  const std::optional<std::string> promoted = string_member(context, "promotedNodeId");
  const std::string context_text = common::to_compact(context);
  return store.write([&](db::Tx& tx) -> Status {
    const std::string now_text = db::chrono_like_now(tx.clock());
    // The history entry and the stamp on the insight use the same time and transaction. Unlike
    // local_first_dismiss_insight, this function makes no enqueue call, even for "dismissed".
    TRY(db::insights::insert_insight_feedback(tx, insight_id, action, context_text, now_text));
    return db::insights::stamp_insight_feedback(tx, workspace_id, insight_id, action, promoted, now_text);
  });
}

}  // namespace insights
