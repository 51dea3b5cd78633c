#include "agents/recovery.h"

#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>

#include "agents/agent_state.h"
#include "common/provider.h"
#include "common/str_cat.h"
#include "agents/cleanup.h"
#include "agents/execution_data.h"
#include "agents/finalize.h"
#include "agents/logged_write.h"
#include "agents/node_snapshot.h"
#include "agents/run_fold.h"
#include "agents/spawn.h"
#include "agents/worktree_finalize.h"
#include "common/text_forms.h"
#include "db/journal/journal.h"
#include "db/ledger/ledger.h"
#include "db/nodes/nodes.h"
#include "db/reconcile/reconcile.h"
#include "db/store.h"
#include "db/telemetry/telemetry.h"
#include "git/worktree_layout.h"
#include "git/worktree_config.h"
#include "log/logging.h"
#include "process/stop_gate.h"
#include "process/child_groups.h"
#include "process/gone_instance_groups.h"
#include "process/process_table.h"

namespace agents {

using common::cat;

using common::Json;
namespace fs = std::filesystem;

namespace {

std::optional<std::string> non_blank_string(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(std::string(key));
  if (it == object.end() || !it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  if (common::is_blank(text)) return std::nullopt;
  return text;
}

Result<db::Store*> store_of(const RunDeps& deps) {
  if (!deps.store) return std::unexpected(std::string("The local store is not available."));
  return deps.store.get();
}

// Whether the node has a live child here; a poisoned lock counts as none.
bool has_live_child(const RunDeps& deps, const std::string& node) {
  AgentState* registry = deps.registry.get();
  if (!registry) return false;
  auto pid = registry->session_pid(node);
  return pid && pid->has_value();
}

// The run's user node: the ledger's, else the assistant node's parent in the graph (a row written
// before the ledger knew it). Finalisation saves the node with this parent and reads the user
// message through it, so a run without one cannot be finalised.
Result<std::optional<std::string>> user_node_of(db::Store& store, const db::AgentRunLedgerRow& row) {
  if (row.user_node_id && !common::is_blank(*row.user_node_id)) return row.user_node_id;
  return store.read([&](db::ReadTx& tx) { return db::nodes::get_local_node_parent_id(tx, row.assistant_node_id); });
}

// The run's workspace: the ledger's, else the assistant node's own.
Result<std::optional<std::string>> workspace_of(db::Store& store, const db::AgentRunLedgerRow& row) {
  if (row.workspace_id && !common::is_blank(*row.workspace_id)) return row.workspace_id;
  auto found = TRY(store.read(
      [&](db::ReadTx& tx) { return db::nodes::get_local_node_workspace_and_payload(tx, row.assistant_node_id); }));
  if (!found) return std::optional<std::string>();
  return std::optional<std::string>(found->workspace_id);
}

// The assistant node's execution data with the run's workspace and user node filled in where it
// lacks them.
Result<Json> completed_execution_data(db::Store& store, const db::AgentRunLedgerRow& row,
                                      const std::optional<std::string>& user_node_id) {
  auto payload = TRY(store.read([&](db::ReadTx& tx) { return db::nodes::get_local_node_payload(tx, row.assistant_node_id); }));
  Json data = execution_data_from_local_payload(payload);
  ensure_context_recovery_fields(data, TRY(workspace_of(store, row)), user_node_id);
  return data;
}

std::optional<std::string> user_prompt(db::Store& store, const std::optional<std::string>& user_node_id) {
  if (!user_node_id) return std::nullopt;
  auto payload = store.read([&](db::ReadTx& tx) { return db::nodes::get_local_node_payload(tx, *user_node_id); });
  if (!payload || !*payload) return std::nullopt;
  auto parsed = common::parse_json(**payload);
  if (!parsed) return std::nullopt;
  return non_blank_string(*parsed, "content");
}

Result<std::vector<db::AgentRunJournalEvent>> journal_of(db::Store& store, const std::string& run_id) {
  return store.read([&](db::ReadTx& tx) { return db::journal::list_agent_run_events_after(tx, run_id, 0); });
}

AgentRunContext rebuilt_context(const db::AgentRunLedgerRow& row, Json execution_data,
                                std::optional<std::string> prompt_fallback) {
  AgentRunContext context;
  context.run_id = row.run_id;
  context.execution_data = std::move(execution_data);
  context.git_branch_name = row.branch_name;
  context.repo_path = row.repo_path;
  context.parent_commit = row.parent_commit;
  context.prompt_fallback = std::move(prompt_fallback);
  return context;
}

// A fresh state for the context with every journal event that parses folded in, in order.
AgentRunState folded_state(const AgentRunContext& context, const std::vector<db::AgentRunJournalEvent>& events,
                           int64_t now) {
  AgentRunState state(context, now);
  for (const auto& event : events)
    if (auto payload = common::parse_json(event.payload)) update_run_state_from_event(state, *payload, now);
  return state;
}

// Whether the application's stop has begun (process/stop_gate.h). A repair then starts no further
// run, and a failure it sees is the stop's (it refused or ended the git, or closed the store):
// nothing of it is recorded, and the run stays as it was for the next start to repair. Logs why the
// repair let the run go.
bool left_to_next_start(std::string_view repair, const std::string& node, std::string_view error) {
  if (!stop_gate::stop_begun()) return false;
  logging::backend_log(cat("[AGENT_RECOVERY] event=", repair, ".left_for_next_start node_id=", node,
                           error.empty() ? "" : " err=", error));
  return true;
}

// Parks the run for the user, unless the stop has begun: the failure is then the stop's, and the
// run is left for the next start.
void park(std::string_view repair, db::Store& store, const std::string& node, db::RunStatus status,
          db::RunPhase phase, const std::string& failure, std::string_view reason) {
  if (left_to_next_start(repair, node, failure)) return;
  write_or_log(store, "park", node, [&](db::Tx& tx) -> Status {
    TRY(db::ledger::update_agent_run_phase(tx, node, status, phase, failure));
    return db::ledger::mark_agent_run_needs_user_action(tx, node, reason);
  });
}

}  // namespace

// ---- Pieces --------------------------------------------------------------------------------------

Json execution_data_from_local_payload(const std::optional<std::string>& payload) {
  if (!payload) return Json::object();
  auto parsed = common::parse_json(*payload);
  if (!parsed || !parsed->is_object()) return Json::object();
  auto it = parsed->find("execution_data");
  if (it == parsed->end() || !it->is_object()) return Json::object();
  return *it;
}

void ensure_context_recovery_fields(Json& execution_data, const std::optional<std::string>& workspace_id,
                                    const std::optional<std::string>& parent_id) {
  if (!execution_data.is_object()) execution_data = Json::object();
  const bool has_workspace = execution_data.contains("workspace_id") || execution_data.contains("workspaceId");
  if (!has_workspace && workspace_id && !common::is_blank(*workspace_id)) execution_data["workspace_id"] = *workspace_id;
  const bool has_parent = execution_data.contains("parentId") || execution_data.contains("parent_id");
  if (!has_parent && parent_id && !common::is_blank(*parent_id)) execution_data["parentId"] = *parent_id;
}

std::optional<std::string> string_from_event_payload(const Json& payload, std::string_view key) {
  if (auto direct = non_blank_string(payload, key)) return direct;
  if (!payload.is_object()) return std::nullopt;
  auto meta = payload.find("meta");
  if (meta == payload.end()) return std::nullopt;
  return non_blank_string(*meta, key);
}

std::optional<std::string> latest_provider_arg_value(const std::vector<db::AgentRunJournalEvent>& events,
                                                     const Json& execution_data,
                                                     std::initializer_list<std::string_view> keys) {
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    auto payload = common::parse_json(it->payload);
    if (!payload) continue;
    for (auto key : keys)
      if (auto value = string_from_event_payload(*payload, key)) return value;
  }
  for (auto key : keys)
    if (auto value = string_from_execution_meta(execution_data, key)) return value;
  return std::nullopt;
}

std::optional<std::string> provider_thread_id_for_resume(const std::vector<db::AgentRunJournalEvent>& events,
                                                         const Json& execution_data) {
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    auto payload = common::parse_json(it->payload);
    if (!payload) continue;
    if (auto id = string_from_event_payload(*payload, "provider_thread_id")) return id;
    if (auto id = non_blank_string(*payload, "session_id")) return id;
  }
  if (auto id = string_from_execution_meta(execution_data, "provider_thread_id")) return id;
  return string_from_execution_meta(execution_data, "agent_session_id");
}

std::vector<std::string> resume_arguments(std::string_view agent_type,
                                          const std::vector<db::AgentRunJournalEvent>& events,
                                          const Json& execution_data, std::string_view provider_thread_id,
                                          std::string_view assistant_node_id) {
  std::vector<std::string> args;
  auto pair = [&](std::string flag, std::optional<std::string> value) {
    if (!value) return;
    args.push_back(std::move(flag));
    args.push_back(std::move(*value));
  };
  pair("--model", latest_provider_arg_value(events, execution_data, {"provider_model", "llmModel", "model"}));
  pair(common::is_provider(agent_type, common::Provider::claude) ? "--effort" : "--reasoning-effort",
       latest_provider_arg_value(events, execution_data, {"provider_reasoning_effort", "reasoning_effort"}));
  pair("--permission-mode", latest_provider_arg_value(events, execution_data, {"provider_run_mode", "permission_mode"}));
  for (std::string_view tail : {std::string_view("--provider-thread-strategy"), std::string_view("resume"),
                                std::string_view("--provider-thread-id"), provider_thread_id,
                                std::string_view("--node-id"), assistant_node_id, kResumePrompt})
    args.emplace_back(tail);
  return args;
}

// ---- Journal recovery ----------------------------------------------------------------------------

Result<uint64_t> recover_terminal_agent_runs_from_journal(const app::AppHandle& app, const RunDeps& deps) {
  db::Store& store = *TRY(store_of(deps));
  auto candidates = TRY(store.read(db::reconcile::list_terminal_journal_recovery_candidates));
  uint64_t count = 0;
  for (const auto& row : candidates) {
    const std::string& node = row.assistant_node_id;
    if (left_to_next_start("terminal_journal_replay", node, "")) break;
    if (has_live_child(deps, node)) continue;
    const auto user_node = TRY(user_node_of(store, row));
    Json data = TRY(completed_execution_data(store, row, user_node));
    auto prompt = user_prompt(store, user_node);
    auto events = TRY(journal_of(store, row.run_id));
    const int64_t now = app.clock().now_unix_millis();
    AgentRunState state = folded_state(rebuilt_context(row, std::move(data), std::move(prompt)), events, now);
    if (!state.terminal_status) continue;
    auto snapshot = build_finalize_snapshot(state, node, now);
    if (!snapshot) continue;

    logging::backend_log(cat("[AGENT_RECOVERY] event=terminal_journal_replay.start node_id=", node, " run_id=", row.run_id, " status=", snapshot->status));
    write_or_log(store, "finalize_attempt", node, [&](db::Tx& tx) -> Status {
      TRY(db::ledger::increment_agent_run_finalize_attempt(tx, node));
      return db::ledger::update_agent_run_phase(tx, node, db::RunStatus::finalizing,
                                                db::RunPhase::finalizing_recovered_terminal_journal, std::nullopt);
    });

    auto finalized = finalize_run_snapshot(app, deps, *snapshot);
    if (!finalized) {
      const std::string& error = finalized.error();
      // The ledger keeps "finalizing": the next start finalises the run again from its journal.
      if (left_to_next_start("terminal_journal_replay", node, error)) break;
      if (Status saved = persist_local_node_snapshot(app, &store, *snapshot); !saved)
        logging::backend_log(cat("[AGENT_RECOVERY] event=terminal_journal_replay.snapshot_persist_failed node_id=", node, " err=", saved.error()));
      park("terminal_journal_replay", store, node, db::RunStatus::failed_finalization, db::RunPhase::failed_finalization, error,
           kRecoveryFinalizationFailedReason);
      logging::backend_log(cat("[AGENT_RECOVERY] event=terminal_journal_replay.failed node_id=", node, " run_id=", row.run_id, " err=", error));
      continue;
    }
    const FinalizeAckPayload& ack = finalized->ack;
    const db::RunStatus closing = db::run_status_from_text(ack.status).value_or(db::RunStatus::failed);
    TRY(store.write([&](db::Tx& tx) {
      return db::ledger::mark_agent_run_finalized(tx, node, closing, finalized->server_final_persisted,
                                                  ack.output_commit_sha);
    }));
    cleanup_worktree_after_finalize(deps, node, snapshot->repo_path, kRecoveryCleanupDetail);
    emit_finalize_ack(app, deps, node, ack);
    update_local_session_status(&store, node, snapshot->status, snapshot->repo_path);
    logging::backend_log(cat("[AGENT_RECOVERY] event=terminal_journal_replay.recovered node_id=", node, " run_id=", row.run_id, " err=", finalized->sync_note));
    ++count;
  }
  return count;
}

// ---- Start-up resume -----------------------------------------------------------------------------

Result<uint64_t> resume_interrupted_agent_runs_on_startup(const app::AppHandle& app, const RunDeps& deps) {
  db::Store& store = *TRY(store_of(deps));
  if (!deps.registry) return std::unexpected(std::string("The agent run registry is not available."));
  auto candidates = TRY(store.read(db::reconcile::list_startup_resume_candidates));
  uint64_t count = 0;
  for (const auto& row : candidates) {
    const std::string& node = row.assistant_node_id;
    if (left_to_next_start("startup_provider_resume", node, "")) break;
    if (has_live_child(deps, node)) continue;
    if (!row.agent_type || !row.names_absolute_worktree() || !row.login_profile_id) continue;

    Json data = TRY(completed_execution_data(store, row, TRY(user_node_of(store, row))));
    if (!data.contains("meta")) data["meta"] = Json::object();
    if (data["meta"].is_object()) {
      if (row.branch_name) data["meta"]["git_branch_name"] = *row.branch_name;
      data["meta"]["git_worktree_path"] = *row.worktree_path;
    }
    auto events = TRY(journal_of(store, row.run_id));
    auto thread_id = provider_thread_id_for_resume(events, data);
    if (!thread_id) continue;

    auto args = resume_arguments(*row.agent_type, events, data, *thread_id, node);
    AgentRunContext context = rebuilt_context(row, std::move(data), std::string(kResumePrompt));

    TRY(store.write([&](db::Tx& tx) { return db::reconcile::mark_agent_run_startup_resuming(tx, node); }));
    Json resume_event{{"node_id", node},
                      {"phase", "resuming_provider_thread"},
                      {"provider_thread_id", *thread_id},
                      {"resume_prompt", kResumePrompt},
                      {"run_id", row.run_id},
                      {"status", "running"},
                      {"type", "agent:lifecycle"}};
    TRY(db::journal::append_agent_run_event(store, row.run_id, node, "agent:lifecycle", std::string("running"),
                                            std::string("resuming_provider_thread"), common::to_compact(resume_event)));
    logging::backend_log(cat("[AGENT_RECOVERY] event=startup_provider_resume.start node_id=", node, " run_id=", row.run_id, " agent_type=", *row.agent_type, " provider_thread_id=", *thread_id));

    auto config = worktree_config::load_agent_worktree_config(*row.repo_path);
    if (!config) {
      park("startup_provider_resume", store, node, db::RunStatus::needs_user_action,
                           db::RunPhase::needs_user_action, config.error(), kResumeFailedReason);
      logging::backend_log(cat("[AGENT_RECOVERY] event=startup_provider_resume.config_failed node_id=", node, " run_id=", row.run_id, " err=", config.error()));
      continue;
    }

    // The run goes on only in its own worktree: a link or another folder put in its place is never
    // worked in.
    if (Status owned = git_workspace::require_owned_agent_worktree(*row.repo_path, node, *row.worktree_path, "reuse");
        !owned) {
      park("startup_provider_resume", store, node, db::RunStatus::needs_user_action,
                           db::RunPhase::needs_user_action, owned.error(), kResumeFailedReason);
      logging::backend_log(cat("[AGENT_RECOVERY] event=startup_provider_resume.failed node_id=", node, " run_id=", row.run_id, " err=", owned.error()));
      continue;
    }

    // The live state continues from the journal, so the node's final timeline keeps what happened
    // before the restart; the run is live again, so nothing of an ended run carries over.
    const int64_t now = app.clock().now_unix_millis();
    AgentRunState state = folded_state(context, events, now);
    state.terminal_status.reset();
    state.finalized = false;
    state.cancel_requested = false;
    state.watchdog_timed_out = false;
    state.idle_ms = 0;
    state.last_event_at_ms = now;

    SpawnRequest request;
    request.agent_type = *row.agent_type;
    request.working_dir = *row.worktree_path;
    request.args = std::move(args);
    request.node_id = node;
    request.login_profile_id = row.login_profile_id;
    request.run_context = std::move(context);
    request.initial_run_state = std::move(state);
    request.worktree_config = std::move(*config);
    request.counts_in_flight = true;
    deps.registry->runs_in_flight.begin();
    auto spawned = spawn_agent_internal(app, deps, std::move(request));
    if (!spawned) {
      deps.registry->runs_in_flight.end();
      park("startup_provider_resume", store, node, db::RunStatus::needs_user_action,
                           db::RunPhase::needs_user_action, spawned.error(), kResumeFailedReason);
      logging::backend_log(cat("[AGENT_RECOVERY] event=startup_provider_resume.failed node_id=", node, " run_id=", row.run_id, " err=", spawned.error()));
      continue;
    }
    ++count;
  }
  return count;
}

// ---- Orphans ---------------------------------------------------------------------------------------

namespace {

// How a run's worktree path was found to be the node's own agent worktree path, if it was.
enum class Ownership {
  none,           // a path the ledger holds that is anything else ("/", a user's folder), or a run
                  // with a live child here: nothing is ever stopped for it
  by_repository,  // the path the repository places the node's worktree at
  by_layout,      // the path the managed layout places one of the node's worktrees at, where the
                  // repository at the ledger's path does not say so: it was moved, renamed or
                  // deleted, or another sits there now (a new repository made at that path, say)
};

// What now sits at the repository's path never disowns a run: the repository found there may not
// be the one whose worktree the run has, so where it does not place the path, the layout decides.
Ownership ownership_of_worktree_path(const RunDeps& deps, const db::AgentRunLedgerRow& row) {
  if (!row.names_absolute_worktree() || has_live_child(deps, row.assistant_node_id)) return Ownership::none;
  auto for_node =
      git_workspace::is_agent_worktree_path_for_node(*row.repo_path, row.assistant_node_id, *row.worktree_path);
  if (for_node && *for_node) return Ownership::by_repository;
  auto laid_out = git_workspace::is_managed_agent_worktree_layout_for_node(row.assistant_node_id, *row.worktree_path);
  return laid_out && *laid_out ? Ownership::by_layout : Ownership::none;
}

// A worktree looked into for processes: a run's whose clean-up has not completed.
struct Watched {
  std::string node;
  std::string run_id;
  fs::path real_path;
  bool checked_by_repository = false;
};

// The worktree of such a run, when it may be looked into: as git made it below the managed root,
// checked by the repository at the ledger's path; else, as that repository may not be the one that
// made it (a new one made at the path has no entry for it), a folder where the managed layout
// places the node's worktree, reached without a link. One that is neither (a link, a user's folder)
// is not, though its run's own processes are still known by their run id.
std::optional<Watched> watched_worktree(const RunDeps& deps, const db::AgentRunLedgerRow& row) {
  const Ownership owned = ownership_of_worktree_path(deps, row);
  if (owned == Ownership::none) return std::nullopt;
  auto is_owned = [](const Result<git_workspace::WorktreePlaceCheck>& place) {
    return place && place->place == git_workspace::WorktreePlace::owned;
  };
  const bool by_repository =
      owned == Ownership::by_repository &&
      is_owned(git_workspace::check_agent_worktree_place(*row.repo_path, row.assistant_node_id, *row.worktree_path));
  if (!by_repository &&
      !is_owned(git_workspace::check_agent_worktree_place_without_repository(row.assistant_node_id, *row.worktree_path)))
    return std::nullopt;
  std::error_code ec;
  fs::path real = fs::weakly_canonical(*row.worktree_path, ec);
  if (ec) return std::nullopt;
  return Watched{row.assistant_node_id, row.run_id, std::move(real), by_repository};
}

}  // namespace

Result<uint64_t> stop_orphaned_run_process_groups(const RunDeps& deps, const fs::path& data_dir) {
  db::Store& store = *TRY(store_of(deps));
  const auto data_folder = process_table::data_folder_identity(data_dir);
  if (!data_folder) return uint64_t{0};
  std::vector<Watched> watched;
  for (const auto& row : TRY(store.read(db::reconcile::list_unfinished_runs_with_worktrees)))
    if (auto worktree = watched_worktree(deps, row)) watched.push_back(std::move(*worktree));

  // A group is stopped when one of its processes carries the mark of a gone instance of this data
  // folder and either the id of one of this store's runs, whatever that run's state and wherever
  // its repository now is (an adapter and whatever it started, wherever it works: a child may
  // leave the worktree, or outlive its finished run), or none while it works in a watched
  // worktree. A process whose mark names no data folder (an earlier version's) may be another
  // folder's: it is stopped only while it works in the worktree of an unfinished run of this store,
  // checked by its repository, and carries that run's id or none. Run ids are looked up once the
  // walk is done, so the store is read only for those the processes name.
  const pid_t own_group = ::getpgrp();
  std::map<pid_t, std::set<std::string>> named;  // group -> the run ids its processes carry
  std::map<pid_t, std::string> orphans;            // group -> node
  process_table::for_each_process([&](const process_table::ProcessEntry& p) {
    if (p.zombie() || p.pgrp <= 1 || p.pgrp == own_group || orphans.contains(p.pgrp)) return;
    const auto mark = gone_instance_groups::gone_instance_mark(p.pid, *data_folder);
    if (mark == gone_instance_groups::GoneMark::none) return;
    auto run_id = process_table::environment_value(p.pid, process_table::kRunIdVariable);
    if (run_id && mark == gone_instance_groups::GoneMark::this_folder) {
      named[p.pgrp].insert(std::move(*run_id));
      return;
    }
    auto cwd = process_table::working_dir(p.pid);
    if (!cwd) return;
    for (const Watched& w : watched) {
      if (!process_table::path_within(*cwd, w.real_path)) continue;
      if (mark == gone_instance_groups::GoneMark::no_folder &&
          (!w.checked_by_repository || (run_id && *run_id != w.run_id)))
        return;
      orphans.emplace(p.pgrp, w.node);
      return;
    }
  });
  std::map<std::string, std::optional<std::string>> node_of_run;
  for (const auto& [group, run_ids] : named) {
    if (orphans.contains(group)) continue;
    for (const std::string& run_id : run_ids) {
      auto known = node_of_run.find(run_id);
      if (known == node_of_run.end()) {
        auto row =
            TRY(store.read([&](db::ReadTx& tx) { return db::ledger::get_agent_run_ledger_by_run_id(tx, run_id); }));
        std::optional<std::string> node;
        if (row && ownership_of_worktree_path(deps, *row) != Ownership::none) node = row->assistant_node_id;
        known = node_of_run.emplace(run_id, std::move(node)).first;
      }
      if (!known->second) continue;
      orphans.emplace(group, *known->second);
      break;
    }
  }

  uint64_t stopped = 0;
  for (const auto& [group, node] : orphans) {
    if (!child_groups::stop_process_group(group)) continue;
    logging::backend_log(cat("[AGENT_RECOVERY] event=orphan_process_group_stopped node_id=", node, " pid=", group));
    ++stopped;
  }
  return stopped;
}

// ---- Interrupted clean-ups -------------------------------------------------------------------------

Result<uint64_t> finish_interrupted_cleanups(const app::AppHandle& app, const RunDeps& deps) {
  db::Store& store = *TRY(store_of(deps));
  auto candidates = TRY(store.read(db::reconcile::list_interrupted_cleanup_candidates));
  uint64_t count = 0;
  for (const auto& row : candidates) {
    const std::string& node = row.assistant_node_id;
    if (left_to_next_start("interrupted_cleanup", node, "")) break;
    if (has_live_child(deps, node)) continue;
    auto stored = TRY(store.read([&](db::ReadTx& tx) { return db::telemetry::kv_get(tx, node, "finalize_ack"); }));
    auto ack = stored ? ack_from_stored_json(*stored) : std::nullopt;
    if (!ack) continue;
    logging::backend_log(cat("[AGENT_RECOVERY] event=interrupted_cleanup.resume node_id=", node, " run_id=", row.run_id));
    cleanup_worktree_after_finalize(deps, node, row.repo_path, kInterruptedCleanupDetail);
    // The acknowledgement goes out once: an instance that ended after journalling it already sent it.
    if (!TRY(store.read([&](db::ReadTx& tx) {
          return db::reconcile::run_journal_has_event_type(tx, row.run_id, "finalize_ack");
        })))
      emit_finalize_ack(app, deps, node, *ack);
    ++count;
  }
  return count;
}

}  // namespace agents
