/*
 * Turns an ended run's snapshot into lasting results: a git commit where there is work to record,
 * the local node, and then either stored insight candidates or a queued sync event. The git step
 * comes first because it changes the snapshot that the later steps persist and send. Insight runs
 * branch off after the local write; other runs read the stored messages back to build the sync
 * payload. Both paths store an acknowledgement, which can be parsed again and sent as an event. A
 * failure in git, in the local write or in queueing returns at once, before the acknowledgement is
 * stored.
 */
#include "agents/worktree_finalize.h"

#include "agents/emit.h"
#include "agents/execution_data.h"
#include "agents/finalize_text.h"
#include "agents/logged_write.h"
#include "agents/node_snapshot.h"
#include "agents/output_commit.h"
#include "agents/run_services.h"
#include "common/json_members.h"
#include "common/quote.h"
#include "common/utf8.h"
#include "db/ledger/ledger.h"
#include "db/nodes/nodes.h"
#include "db/outbox/outbox.h"
#include "db/telemetry/telemetry.h"
#include "git/agent_worktree.h"
#include "git/commit_metadata.h"
#include "git/merge_finalize.h"
#include "log/logging.h"

namespace agents {

using common::Json;

namespace {

using common::json_or_null;

// Bounds what one answer can add: of a list of 12 candidates the first 8 are kept, and the rest
// are dropped without an error.
constexpr size_t kMaxInsightCandidates = 8;
constexpr size_t kInsightSummaryWords = 80;

// Keeps the run's status at finalizing and changes just the phase, whose text also labels the
// write. It returns nothing, so callers go on to their next step whatever became of the write.
void set_phase(db::Store& store, std::string_view node, db::RunPhase phase) {
  write_or_log(store, db::to_text(phase), node, [&](db::Tx& tx) {
    return db::ledger::update_agent_run_phase(tx, node, db::RunStatus::finalizing, phase, std::nullopt);
  });
}

// The execution data's "meta" object, created when missing; null when "meta" is not an object (or
// the data is not one).
Json* ensure_meta(Json& data) {
  // The check must come before the indexing below, which would throw on an array or a string and
  // would turn a null into an object. Callers skip their flags when they get null.
  if (!data.is_object()) return nullptr;
  if (!data.contains("meta")) data["meta"] = Json::object();
  Json& meta = data["meta"];
  return meta.is_object() ? &meta : nullptr;
}

// Looks up without creating anything, unlike ensure_meta. The result points into data, so it must
// not be used after data is moved or changed. A key stored as JSON null gives a non-null pointer,
// which is why callers test the value's type as well.
const Json* meta_value(const Json& data, std::string_view key) {
  if (!data.is_object()) return nullptr;
  auto meta = data.find("meta");
  if (meta == data.end() || !meta->is_object()) return nullptr;
  auto it = meta->find(std::string(key));
  return it == meta->end() ? nullptr : &*it;
}

// Absent text and text that does not parse both give JSON null, so the caller cannot tell the two
// apart.
Json parsed_or_null(const std::optional<std::string>& text) {
  if (!text) return Json();
  auto parsed = common::parse_json(*text);
  return parsed ? std::move(*parsed) : Json();
}

// The AI merge: the merge commit of the worktree's work with the source commits.
Status merge_step(const app::AppHandle& app, const RunDeps& deps, db::Store& store, AgentRunSnapshot& snapshot, const std::string& repo,
                  const std::string& parent, bool& commit_created, std::optional<std::string>& warning) {
  const std::string& node = snapshot.assistant_node_id;
  emit_finalize_progress(app, deps, node, "commit_message", "Preparing AI merge commit...");
  const std::string message = worktree_commit_message_for_snapshot(snapshot);
  git_workspace::AgentMergeFinalizeRequest request;
  request.repo_path = repo;
  request.node_id = node;
  request.target_commit = parent;
  // Entries that are not strings, or are blank, are passed over: ["abc", 5, "  "] gives the one
  // source commit "abc". A value that is no array leaves the list as the request made it.
  if (const Json* sources = meta_value(snapshot.execution_data, "merge_source_commits"); sources && sources->is_array())
    for (const Json& source : *sources)
      if (source.is_string())
        if (auto trimmed = common::utf8::trim(source.get_ref<const std::string&>()); !trimmed.empty())
          request.source_commits.emplace_back(trimmed);
  // An absent or blank branch name leaves the request's own default in place, as a missing or
  // non-boolean update flag does below.
  if (const Json* target = meta_value(snapshot.execution_data, "merge_target_branch"); target && target->is_string())
    if (auto trimmed = common::utf8::trim(target->get_ref<const std::string&>()); !trimmed.empty())
      request.target_branch = std::string(trimmed);
  if (const Json* update = meta_value(snapshot.execution_data, "merge_update_target_branch");
      update && update->is_boolean())
    request.update_target_branch = update->get<bool>();
  request.commit_message = message;
  emit_finalize_progress(app, deps, node, "git_commit", "Creating merge commit...");
  auto merged = TRY(git_workspace::finalize_agent_merge_worktree(request));
  // These flags are written after git has succeeded and before the snapshot is persisted, so the
  // stored node carries them. They replace the false that git_step put there at its start.
  if (Json* meta = ensure_meta(snapshot.execution_data)) {
    (*meta)["commit_created"] = true;
    (*meta)["merge_target_branch_updated"] = merged.target_branch_updated;
    if (merged.warning) (*meta)["merge_target_branch_update_warning"] = *merged.warning;
  }
  // A warning does not fail the merge: the commit exists, and the text travels through the caller
  // to the acknowledgement's landing warning.
  warning = merged.warning;
  TRY(record_output_commit_for_snapshot(app, &store, snapshot, repo, parent, merged.commit, message, "merge"));
  commit_created = true;
  return {};
}

// Takes the first case that fits: an AI merge, changes still to be committed, a head that has
// moved past the parent commit, or no changes. The repository path and the parent commit must hold
// values, which finalize_run_snapshot checks before the call.
Status git_step(const app::AppHandle& app, const RunDeps& deps, db::Store& store, AgentRunSnapshot& snapshot,
                bool& commit_created, std::optional<std::string>& warning) {
  const std::string& node = snapshot.assistant_node_id;
  const std::string repo = *snapshot.repo_path;
  const std::string parent = *snapshot.parent_commit;
  set_phase(store, node, db::RunPhase::finalizing_git);
  logging::backend_log("[AGENT_WORKTREE] event=finalize_snapshot.git_checks node_id=" + node + " repo=" + repo +
                       " parent_commit=" + parent);
  emit_finalize_progress(app, deps, node, "checking_changes", "Checking for generated changes...");
  // The starting value, which stays for a run that ends without a commit.
  if (Json* meta = ensure_meta(snapshot.execution_data)) (*meta)["commit_created"] = false;

  const Json* workflow = meta_value(snapshot.execution_data, "workflow");
  if (workflow && workflow->is_string() && workflow->get_ref<const std::string&>() == "merge_using_ai") {
    TRY(merge_step(app, deps, store, snapshot, repo, parent, commit_created, warning));
  } else if (auto plan = TRY(git_workspace::agent_worktree_stage_plan(repo, node)); !plan.committable_paths.empty()) {
    // Changes still to be committed come before commits already in the worktree: whether the head
    // has advanced is asked only when the plan has no committable paths.
    emit_finalize_progress(app, deps, node, "commit_message", "Preparing commit message...");
    const std::string message = worktree_commit_message_for_snapshot(snapshot);
    emit_finalize_progress(app, deps, node, "git_commit", "Creating git commit...");
    // The commit takes the status just read; git reads it only once.
    auto committed = TRY(git_workspace::finalize_agent_worktree(repo, node, message, plan));
    // Without a hash there is nothing to record as the run's output, so even a commit step that
    // reported success ends in an error here.
    if (!committed.commit_sha) return fail(std::string("Commit SHA missing after finalize_agent_worktree"));
    // The commit as read beside it (with its changes, when its parent is the run's parent
    // commit), else read now.
    const auto metadata = committed.commit ? std::move(*committed.commit)
                                           : TRY(git_workspace::read_commit_metadata_sync(repo, *committed.commit_sha));
    // Moving out of committed.commit leaves the optional engaged, so it still tells whether the
    // metadata came with the commit. If the run began at A, the worktree already had commit B and
    // this commit is C on top of B, then C's first parent is not A; its changes would leave out
    // those of B, so they are not passed on.
    const bool changes_known =
        committed.commit && !metadata.parents.empty() && metadata.parents.front() == parent;
    TRY(record_output_commit_for_snapshot(app, &store, snapshot, repo, parent, metadata, message, "agent",
                                          changes_known ? &committed.changes : nullptr));
    commit_created = true;
  } else if (auto advanced = TRY(git_workspace::agent_worktree_head_commit_if_advanced(repo, node, parent))) {
    // The work was already committed in the worktree, so its head is recorded as the output. No
    // commit message was prepared here, hence the nullopt below.
    logging::backend_log("[AGENT_WORKTREE] event=finalize_snapshot.head_advanced node_id=" + node + " repo=" + repo +
                         " parent_commit=" + parent + " output_commit=" + advanced->sha);
    emit_finalize_progress(app, deps, node, "git_commit", "Recording generated commit...");
    TRY(record_output_commit_for_snapshot(app, &store, snapshot, repo, parent, *advanced, std::nullopt, "agent"));
    commit_created = true;
  } else if (snapshot.execution_data.is_object()) {
    // An explicit empty list and a zero replace whatever stood under these keys, so readers of the
    // node see that nothing changed.
    snapshot.execution_data["files_changed"] = Json::array();
    snapshot.execution_data["files_changed_count"] = 0;
  }
  snapshot.git_branch_name.reset();  // the clean-up removes the branch next
  return {};
}

// The values are given by position and must follow the order of the payload's fields. The
// persisted flag is false on both paths; whether anything is left to sync is told by the outcome,
// not by the acknowledgement.
FinalizeAckPayload make_ack(const AgentRunSnapshot& snapshot, bool commit_created,
                            const std::optional<std::string>& warning) {
  return FinalizeAckPayload{snapshot.run_id,     snapshot.status, false, snapshot.output_commit_sha,
                            snapshot.parent_commit, commit_created, warning};
}

// The first `count` words of the text (split on Unicode white space), joined by single spaces.
std::string first_words(std::string_view content, size_t count) {
  // After collapsing, words are parted by exactly one space, so counting spaces counts words. With
  // a count of 2, "a b c" has its second space at index 3 and gives "a b"; a shorter text comes
  // back whole. The count must be at least 1, because it is compared after the first increment.
  const std::string collapsed = text::collapse_whitespace(content);
  size_t words = 0, at = 0;
  while (at < collapsed.size()) {
    size_t space = collapsed.find(' ', at);
    if (++words == count || space == std::string::npos) return collapsed.substr(0, space);
    at = space + 1;
  }
  return collapsed;
}

// Candidates are stored only for a completed run in the "validate" stage, which is also assumed
// when no stage is given. That branch needs a workspace and a parent node and fails without them.
// Other insight runs skip it and still get an acknowledgement, with zero insights logged.
Result<FinalizeOutcome> insight_run(const app::AppHandle& /*app*/, db::Store& store, const RunServices& services,
                                    const AgentRunSnapshot& snapshot,
                                    bool commit_created, const std::optional<std::string>& warning) {
  const std::string& node = snapshot.assistant_node_id;
  const Json& data = snapshot.execution_data;
  uint64_t insights = 0;
  const std::string stage = string_from_execution_meta(data, "insight_stage").value_or("validate");
  if (db::run_status_from_text(snapshot.status) == db::RunStatus::completed && stage == "validate") {
    auto workspace = workspace_id_from_execution_data(data);
    if (!workspace) return fail(std::string("Missing workspace_id for insight run."));
    auto parent = insight_parent_node_id_from_execution_data(data);
    if (!parent) return fail(std::string("Missing parent node id for insight run."));
    InsightCandidatesInput input;
    input.workspace_id = *workspace;
    input.user_id = snapshot.auth_user_id;
    input.parent_node_id = *parent;
    input.node_id = node;
    input.trigger_class = string_from_execution_meta(data, "insight_trigger_class").value_or("light");
    input.trigger_reason =
        string_from_execution_meta(data, "insight_trigger_reason").value_or("light_assistant_completed");
    input.input_tokens = snapshot.input_tokens;
    input.output_tokens = snapshot.output_tokens;
    input.total_tokens = snapshot.total_tokens;
    input.candidates = insight_candidates_for_snapshot(snapshot.content);
    input.summary = first_words(snapshot.content, kInsightSummaryWords);
    auto [stored, surfaced] = TRY(services.persist_insight_candidates(&store, input));
    logging::backend_log("[INSIGHTS] event=background_candidates_persisted node_id=" + node + " candidates=" +
                         std::to_string(stored) + " surfaced=" + std::to_string(surfaced));
    insights = surfaced;
  }
  logging::backend_log("[INSIGHTS] event=local_insight_run_finalized node_id=" + node + " status=" + snapshot.status +
                       " insights=" + std::to_string(insights));
  FinalizeOutcome outcome{make_ack(snapshot, commit_created, warning), "", false};
  store_finalize_ack(store, node, outcome.ack);
  // Looked up again because the branch above may have been skipped. Here a missing workspace is no
  // error: the empty optional goes to the backup query as it is.
  const auto workspace = workspace_id_from_execution_data(data);
  const bool backed_up =
      TRY(store.read([&](db::ReadTx& tx) { return db::outbox::workspace_cloud_backup_enabled(tx, workspace); }));
  outcome.sync_note = backed_up ? "insight records queued for background sync" : "local-only insight finalization";
  // Without cloud backup nothing is left to send, so the result counts as final; with it, the
  // records still wait for the sync.
  outcome.server_final_persisted = !backed_up;
  return outcome;
}

// The terminal sync event's payload as text: the workspace, both messages and the finalisation.
// The snapshot's content and execution data are moved into it while it is written out and moved
// back after, so a long answer is not copied once more.
std::string terminal_sync_payload(AgentRunSnapshot& snapshot, const std::string& workspace, Json user_message,
                                  Json assistant_message) {
  // The AI label is read from the execution data, so this object must be built before that data is
  // moved out below.
  Json finalize{{"nodeId", snapshot.assistant_node_id},
                {"runId", snapshot.run_id},
                {"status", snapshot.status},
                {"aiLabel", json_or_null(ai_label_from_execution_data(snapshot.execution_data))},
                {"promptTokens", json_or_null(snapshot.input_tokens)},
                {"completionTokens", json_or_null(snapshot.output_tokens)},
                {"totalTokens", json_or_null(snapshot.total_tokens)},
                {"outputCommitSha", json_or_null(snapshot.output_commit_sha)},
                {"gitBranchName", json_or_null(snapshot.git_branch_name)}};
  Json payload(Json::value_t::object);
  auto& members = payload.get_ref<Json::object_t&>();
  members.emplace("workspaceId", workspace);
  members.emplace("userMessage", std::move(user_message));
  members.emplace("assistantMessage", std::move(assistant_message));
  // Refers to the object stored inside the payload, not to a copy, so the two large values can be
  // fetched back through it after the text is written.
  Json& lent = members.emplace("finalize", std::move(finalize)).first->second;
  lent["finalContent"] = std::move(snapshot.content);
  lent["executionData"] = std::move(snapshot.execution_data);
  std::string text = common::to_compact(payload);
  // The snapshot must be whole again before it is handed back, and the payload that holds these
  // values ends with this function. Between the moves and this point nothing may read the
  // snapshot's content or execution data.
  snapshot.content = std::move(lent["finalContent"].get_ref<std::string&>());
  snapshot.execution_data = std::move(lent["executionData"]);
  return text;
}

}  // namespace

// The ordered JSON type writes the keys in the order they are set here. The names must match those
// ack_from_stored_json looks up; the event form in ack_event uses snake_case names instead.
common::OrderedJson stored_ack_json(const FinalizeAckPayload& ack) {
  common::OrderedJson out;
  out["runId"] = ack.run_id;
  out["status"] = ack.status;
  out["persisted"] = ack.persisted;
  out["outputCommitSha"] = common::json_or_null(ack.output_commit_sha);
  out["baseCommitSha"] = common::json_or_null(ack.base_commit_sha);
  out["commitCreated"] = ack.commit_created;
  out["landingWarning"] = common::json_or_null(ack.landing_warning);
  return out;
}

// Reads back what stored_ack_json wrote. An optional field stored as null is not a string, so it
// returns as an empty optional and the round trip keeps it.
std::optional<FinalizeAckPayload> ack_from_stored_json(std::string_view text) {
  auto parsed = common::parse_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& stored = *parsed;
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    auto it = stored.find(key);
    if (it == stored.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  // A missing flag, or one that is not a boolean, reads as false and does not reject the whole
  // text.
  auto flag_of = [&](const char* key) {
    auto it = stored.find(key);
    return it != stored.end() && it->is_boolean() && it->get<bool>();
  };
  auto run_id = text_of("runId");
  auto status = text_of("status");
  // The run id and the status are the two required members; without either there is no
  // acknowledgement to give back.
  if (!run_id || !status) return std::nullopt;
  FinalizeAckPayload ack;
  ack.run_id = std::move(*run_id);
  ack.status = std::move(*status);
  ack.persisted = flag_of("persisted");
  ack.output_commit_sha = text_of("outputCommitSha");
  ack.base_commit_sha = text_of("baseCommitSha");
  ack.commit_created = flag_of("commitCreated");
  ack.landing_warning = text_of("landingWarning");
  return ack;
}

Json ack_event(const FinalizeAckPayload& ack) {
  return Json{{"type", "finalize_ack"},
              {"run_id", ack.run_id},
              {"status", ack.status},
              {"persisted", ack.persisted},
              {"output_commit_sha", json_or_null(ack.output_commit_sha)},
              {"base_commit_sha", json_or_null(ack.base_commit_sha)},
              {"commit_created", ack.commit_created},
              {"landing_warning", json_or_null(ack.landing_warning)}};
}

void emit_finalize_progress(const app::AppHandle& app, const RunDeps& deps, std::string_view node_id,
                            std::string_view phase, std::string_view message) {
  emit_agent_event(app, deps, node_id,
                   Json{{"type", "finalize_progress"}, {"phase", std::string(phase)}, {"message", std::string(message)}});
}

void emit_finalize_ack(const app::AppHandle& app, const RunDeps& deps, std::string_view node_id,
                       const FinalizeAckPayload& ack) {
  emit_agent_event(app, deps, node_id, ack_event(ack));
}

// Kept under the node's id with the key "finalize_ack". A failed write is logged and not returned,
// so it does not turn a finished finalisation into a failed one.
void store_finalize_ack(db::Store& store, std::string_view node_id, const FinalizeAckPayload& ack) {
  const std::string value = common::to_compact(stored_ack_json(ack));
  Status stored = store.write([&](db::Tx& tx) { return db::telemetry::kv_set(tx, node_id, "finalize_ack", value); });
  if (!stored)
    logging::backend_log("[RCSTRM] finalize_ack_kv_write_failed session_id=" + std::string(node_id) +
                         " err=" + stored.error());
}

// Tries the whole answer as JSON first, then the part between the outer brackets, for answers that
// wrap their JSON in prose. Nothing usable gives an empty list, not an error.
std::vector<Json> insight_candidates_for_snapshot(std::string_view content) {
  const std::string_view text = common::utf8::trim(content);
  auto parsed = common::parse_json(text);
  if (!parsed) {
    // Square brackets are preferred to braces at both ends. From 'Found: {"candidates": [1, 2]}
    // done' the slice is "[1, 2]", which parses as the list itself, so the object around it is not
    // needed.
    size_t start = text.find('[');
    if (start == std::string_view::npos) start = text.find('{');
    size_t end = text.rfind(']');
    if (end == std::string_view::npos) end = text.rfind('}');
    if (start == std::string_view::npos || end == std::string_view::npos || end <= start) return {};
    parsed = common::parse_json(text.substr(start, end - start + 1));
    if (!parsed) return {};
  }
  const Json* list = nullptr;
  if (parsed->is_array()) {
    list = &*parsed;
  } else if (parsed->is_object()) {
    // "candidates" wins whenever it is an array, even an empty one; "insights" is looked at only
    // when it is not. An object with neither gives no candidates.
    if (auto it = parsed->find("candidates"); it != parsed->end() && it->is_array()) list = &*it;
    else if (auto it2 = parsed->find("insights"); it2 != parsed->end() && it2->is_array()) list = &*it2;
  }
  if (!list) return {};
  std::vector<Json> out;
  for (const Json& item : *list) {
    if (out.size() == kMaxInsightCandidates) break;
    out.push_back(item);
  }
  return out;
}

// The store must be set, as it is dereferenced straight away. The snapshot is changed in place, so
// the caller sees the updated execution data and the cleared branch name afterwards.
Result<FinalizeOutcome> finalize_run_snapshot(const app::AppHandle& app, const RunDeps& deps,
                                              AgentRunSnapshot& snapshot) {
  db::Store& store = *deps.store;
  const std::string& node = snapshot.assistant_node_id;
  logging::backend_log("[AGENT_WORKTREE] event=finalize_snapshot.start node_id=" + node + " status=" + snapshot.status +
                       " repo=" + common::debug_optional(snapshot.repo_path) + " parent_commit=" +
                       common::debug_optional(snapshot.parent_commit) + " branch=" + common::debug_optional(snapshot.git_branch_name));
  bool commit_created = false;
  std::optional<std::string> warning;
  // A text that names no known status gives an empty optional, which equals neither status below,
  // so the git step is skipped for it just as for a failed run.
  const std::optional<db::RunStatus> status = db::run_status_from_text(snapshot.status);
  if ((status == db::RunStatus::completed || status == db::RunStatus::cancelled) && snapshot.repo_path &&
      snapshot.parent_commit)
    TRY(git_step(app, deps, store, snapshot, commit_created, warning));

  // This must follow the git step, so that the stored node has its results, and precede the read
  // below, which takes the assistant's message from the store.
  TRY(persist_local_node_snapshot(app, &store, snapshot));

  // Only the boolean true marks an insight run; the string "true" or the number 1 does not.
  const Json* insight = meta_value(snapshot.execution_data, "quillbay_insight_run");
  if (insight && insight->is_boolean() && insight->get<bool>())
    return insight_run(app, store, run_services(deps), snapshot, commit_created, warning);

  set_phase(store, node, db::RunPhase::persisting_final);
  emit_finalize_progress(app, deps, node, "persisting", "Saving generated commit...");
  auto workspace = workspace_id_from_execution_data(snapshot.execution_data);
  if (!workspace) return fail(std::string("Missing workspace_id in terminal snapshot execution data."));
  // The assistant node, its parent's id and the parent's payload, from one snapshot.
  struct Messages {
    std::optional<std::string> assistant, parent, user;
  };
  auto messages = TRY(store.read([&](db::ReadTx& tx) -> Result<Messages> {
    Messages m;
    m.assistant = TRY(db::nodes::get_local_node_payload(tx, node));
    // The read stops at the first missing piece and leaves the later ones empty. The checks after
    // it run in the same order, so the error names the piece that was really missing.
    if (!m.assistant) return m;
    m.parent = TRY(db::nodes::get_local_node_parent_id(tx, node));
    if (m.parent) m.user = TRY(db::nodes::get_local_node_payload(tx, *m.parent));
    return m;
  }));
  auto& [assistant, parent, user] = messages;
  if (!assistant) return fail("Missing local assistant payload for " + node);
  if (!parent) return fail("Missing local parent user node for " + node);
  if (!user) return fail("Missing local user payload for " + *parent);

  Json assistant_message = parsed_or_null(assistant);
  assistant.reset();  // the stored text holds the answer too: parsed, it is let go
  const std::string payload =
      terminal_sync_payload(snapshot, *workspace, parsed_or_null(user), std::move(assistant_message));
  // Only whether it was queued counts: the stored row is not read back (its payload holds the
  // whole answer several times over).
  auto key = store.write([&](db::Tx& tx) {
    return db::outbox::enqueue_local_sync_event(tx, *workspace, snapshot.auth_user_id, "node", node,
                                                "node.update_terminal", payload, snapshot.run_id);
  });
  // There are two levels to test: the result says whether the write worked, and the optional
  // inside it whether an event was queued.
  if (!key) return fail("failed to enqueue local terminal sync retry: " + key.error());
  const bool local_only = !*key;  // the workspace has no cloud backup
  FinalizeOutcome outcome{make_ack(snapshot, commit_created, warning),
                          local_only ? "local-only finalization" : "queued for background sync", local_only};
  // Stored last, so on this path an acknowledgement in the store means that the event was queued
  // or that none was needed.
  store_finalize_ack(store, node, outcome.ack);
  return outcome;
}

}  // namespace agents
