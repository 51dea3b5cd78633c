// Start-up reconciliation of the run ledger, and the provider-thread resume selection and mark.
#include <array>
#include <string>
#include <vector>

#include "db/ledger/rows.h"
#include "db/ledger/run_state.h"
#include "db/reconcile/reconcile.h"
#include "db/row_skips.h"

namespace db::reconcile {

using common::Json;

namespace {

// The recovery keys a failed node carries under execution_data.meta.
constexpr std::array<const char*, 5> kRecoveryMetaKeys = {
    "native_recovery_status", "native_recovery_phase", "provider_error_message", "needs_user_action_reason",
    "failure_reason"};

// Absent text, text that does not parse, and valid JSON of another kind such as "[]" or "null" all
// give the fallback, so callers can index the result by key without checking it first.
Json parse_object_or(const std::optional<std::string>& text, Json fallback) {
  if (!text) return fallback;
  auto parsed = common::parse_json(*text);
  if (!parsed || !parsed->is_object()) return fallback;
  return std::move(*parsed);
}

// An absent value becomes an explicit JSON null, so the key is still written to the payload; an
// empty string stays an empty string.
Json json_or_null(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// The object at parent[key], created (or replacing a non-object) when needed.
Json& object_member(Json& parent, const char* key) {
  // Indexing a missing key inserts null, which then fails the object test and is replaced. An
  // array, string or null already stored there is discarded the same way.
  Json& member = parent[key];
  if (!member.is_object()) member = Json::object();
  return member;
}

// Binds now as ?1 and nothing else, so it suits only statements with that single parameter;
// statement 5 also takes the live node ids and is run by hand in
// reconcile_agent_runs_on_startup_sparing. The result is added up as a count of changed rows.
Result<int64_t> run_with(sqlite::Connection& conn, const char* sql, int64_t now) {
  auto stmt = TRY(conn.prepare(sql));
  TRY(stmt.bind_all(now));
  return stmt.run();
}

// 1. Runs the server finalised take their terminal status. Rows already settled are left alone, so
// that finished runs keep the time of their last real change and a quiet start counts nothing.
constexpr const char* kSettleServerFinal = R"sql(
UPDATE agent_run_ledger
SET status = terminal_status,
    phase = CASE WHEN cleanup_completed = 1 THEN 'cleaned' ELSE 'terminal' END,
    updated_at = ?1
WHERE server_final_persisted = 1 AND terminal_status IS NOT NULL
  AND status NOT IN ('needs_user_action', 'failed_finalization')
  AND (status <> terminal_status OR phase <> CASE WHEN cleanup_completed = 1 THEN 'cleaned' ELSE 'terminal' END))sql";

// 3. Completed runs of workspaces without cloud backup need no server: they are final locally.
constexpr const char* kSettleLocalCompleted = R"sql(
UPDATE agent_run_ledger
SET status = terminal_status,
    phase = CASE WHEN cleanup_completed = 1 THEN 'cleaned' ELSE 'terminal' END,
    server_final_persisted = 1, failure_reason = NULL, needs_user_action_reason = NULL, updated_at = ?1
WHERE server_final_persisted = 0 AND terminal_status = 'completed'
  AND workspace_id IN (SELECT id FROM local_workspaces WHERE cloud_backup_enabled = 0))sql";

// 4. A commit exists but its final state never reached the server (and no push is queued for it).
constexpr const char* kClassifyFailedFinalization = R"sql(
UPDATE agent_run_ledger
SET status = 'failed_finalization', phase = 'failed_finalization',
    failure_reason = COALESCE(failure_reason,
      'App restarted after native git finalization but before durable server finalization.'),
    needs_user_action_reason =
      'Generated commit exists locally, but server finalization was not durably persisted. Retry finalization before cleanup.',
    updated_at = ?1
WHERE cleanup_completed = 0 AND server_final_persisted = 0 AND output_commit_sha IS NOT NULL
  AND status NOT IN ('failed_finalization', 'needs_user_action')
  AND NOT EXISTS (
    SELECT 1 FROM local_sync_events AS s
    WHERE s.entity_type = 'node' AND s.entity_id = agent_run_ledger.assistant_node_id
      AND s.event_type = 'node.update_terminal' AND s.status IN ('pending', 'in_flight')))sql";

// 5. The run never reached a terminal state. A run resumed earlier in this start is running again.
constexpr const char* kClassifyNeedsUserAction = R"sql(
UPDATE agent_run_ledger
SET status = 'needs_user_action', phase = 'needs_user_action',
    failure_reason = COALESCE(failure_reason, 'App restarted before the native run reached a terminal state.'),
    needs_user_action_reason = CASE WHEN worktree_path IS NOT NULL
      THEN 'App restarted before this run reached a terminal state. The agent worktree is preserved for inspection; automatic process reattach is not available.'
      ELSE 'App restarted before this run reached a terminal state; automatic process reattach is not available.' END,
    updated_at = ?1
WHERE cleanup_completed = 0 AND server_final_persisted = 0 AND terminal_status IS NULL
  AND output_commit_sha IS NULL
  AND status NOT IN ('completed', 'failed', 'cancelled', 'error', 'failed_setup', 'failed_spawn',
                     'failed_runtime', 'needs_user_action')
  AND phase <> 'resuming_provider_thread'
  AND assistant_node_id NOT IN (SELECT value FROM json_each(?2)))sql";

// ---- 2. Completed runs whose node was failed by an earlier start -------------------------------

// The newest non-empty text at `path` among the node's journal events of the given types.
#define QB_NEWEST_JOURNAL_TEXT(types, path)                                                              \
  "(SELECT CASE WHEN json_valid(e.payload) THEN json_extract(e.payload, '" path "') END "                \
  "FROM agent_run_events AS e WHERE e.assistant_node_id = n.id AND e.event_type IN " types " "           \
  "AND (CASE WHEN json_valid(e.payload) THEN "                                                            \
  "CASE WHEN json_type(e.payload, '" path "') = 'text' THEN json_extract(e.payload, '" path "') <> '' END " \
  "END) ORDER BY e.seq DESC LIMIT 1)"

// restore_completed_nodes reads these columns by index, so their order matters: 8 is the ledger's
// commit, 9 and 10 its update time as text and as seconds, 11 the content to restore. Column 11
// takes the node's own content, else the newest final_content, else the newest message content,
// else ''. The native_recovery_status test keeps out nodes that failed without the mark
// stamp_failed_recovery leaves. JSON is read inside CASE guards because json_extract raises an
// error on malformed text, which would end the whole query.
constexpr const char* kRestorableNodes =
    "SELECT n.id, n.role, n.workspace_id, n.parent_id, n.content, n.status, n.execution_data_json, n.payload_json, "
    "l.output_commit_sha, datetime(l.updated_at, 'unixepoch'), l.updated_at, "
    "COALESCE(NULLIF(n.content, ''), " QB_NEWEST_JOURNAL_TEXT("('provider_stop', 'stop')", "$.final_content") ", "
    QB_NEWEST_JOURNAL_TEXT("('message_completed', 'message')", "$.content") ", '') "
    "FROM local_nodes AS n "
    "JOIN agent_run_ledger AS l ON l.assistant_node_id = n.id "
    "JOIN local_workspaces AS w ON w.id = l.workspace_id "
    "WHERE n.deleted_at IS NULL AND n.status = 'failed' AND l.terminal_status = 'completed' "
    "AND w.cloud_backup_enabled = 0 "
    "AND (CASE WHEN json_valid(n.execution_data_json) "
    "THEN json_extract(n.execution_data_json, '$.meta.native_recovery_status') END) IS NOT NULL";
#undef QB_NEWEST_JOURNAL_TEXT

// Undoes the meta part of stamp_failed_recovery. Other meta keys stay, a missing key is no error,
// and an emptied meta object is left in place. Anything that is not an object is passed over
// untouched.
void drop_recovery_meta(Json& execution_data) {
  if (!execution_data.is_object()) return;
  auto meta = execution_data.find("meta");
  if (meta == execution_data.end() || !meta->is_object()) return;
  for (const char* key : kRecoveryMetaKeys) meta->erase(key);
}

// Builds all replacement rows in memory before the first update, because the update changes the
// status and meta that the query filters on. A restored node has neither the failed status nor the
// recovery mark, so the next start does not select it again.
Result<int64_t> restore_completed_nodes(sqlite::Connection& conn) {
  struct Restore {
    std::string id, content, execution_data, payload, updated_at;
    std::optional<std::string> output_commit_sha;
    int64_t local_updated_at;
  };
  std::vector<Restore> restores;
  {
    auto stmt = TRY(conn.prepare(kRestorableNodes));
    while (TRY(stmt.step())) {
      const std::string id = stmt.text(0);
      const auto ledger_commit = stmt.optional_text(8);
      const std::string updated_at = stmt.text(9);
      const std::string content = stmt.text(11);

      // The column and the payload's copy are cleaned separately, not copied over one another, so
      // other differences between the two survive the restore.
      Json execution_data = parse_object_or(stmt.optional_text(6), Json::object());
      drop_recovery_meta(execution_data);
      execution_data["last_terminal_status"] = "completed";

      // Used only when the stored payload is not a JSON object. It has no execution_data;
      // object_member creates that below, and status and content are overwritten in either case.
      Json fallback = {{"id", id},
                       {"role", stmt.text(1)},
                       {"workspaceId", stmt.text(2)},
                       {"parentId", json_or_null(stmt.optional_text(3))},
                       {"content", stmt.text(4)},
                       {"status", json_or_null(stmt.optional_text(5))}};
      Json payload = parse_object_or(stmt.optional_text(7), std::move(fallback));
      if (auto found = payload.find("execution_data"); found != payload.end()) drop_recovery_meta(*found);
      payload["status"] = "completed";
      // This is the chosen text of column 11, so a node that was left empty gets its journal text
      // both here and in the content column.
      payload["content"] = content;
      object_member(payload, "execution_data")["last_terminal_status"] = "completed";
      // The commit goes under both spellings of the key, as null when the ledger has none.
      payload["output_commit_sha"] = json_or_null(ledger_commit);
      payload["outputCommitSha"] = json_or_null(ledger_commit);
      payload["updatedAt"] = updated_at;

      restores.push_back({id, content, common::to_compact(execution_data), common::to_compact(payload), updated_at,
                          ledger_commit, stmt.int64(10)});
    }
  }
  // COALESCE keeps a commit the node column already holds. Both times come from the ledger's
  // updated_at and not from now, so the text and the integer name the same second: 1700000000 is
  // stored with '2023-11-14 22:13:20'.
  auto update = TRY(conn.prepare(
      "UPDATE local_nodes SET status = 'completed', content = ?2, output_commit_sha = COALESCE(output_commit_sha, ?3), "
      "execution_data_json = ?4, payload_json = ?5, updated_at = ?6, local_updated_at = ?7 "
      "WHERE id = ?1 AND deleted_at IS NULL"));
  int64_t changed = 0;
  for (const auto& r : restores) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the reset
    // has to come before bind_all in each round.
    TRY(update.reset());
    TRY(update.bind_all(r.id, r.content, r.output_commit_sha, r.execution_data, r.payload, r.updated_at,
                        r.local_updated_at));
    changed += TRY(update.run());
  }
  return changed;
}

// ---- 6. Failed assistant nodes for runs that need attention ------------------------------------

struct AttentionRun {
  // The two times here are UTC text made by SQLite's datetime(); created_at is the start of the
  // run, not the moment a node is inserted for it.
  std::string assistant_node_id, workspace_id, status, phase, created_at, updated_at;
  // user_node_id becomes the parent of a newly inserted node. An existing node keeps the parent it
  // has.
  std::optional<std::string> user_node_id, failure_reason, needs_user_action_reason;
  // The same instant as updated_at, in seconds, for the local_updated_at column.
  int64_t updated_at_seconds = 0;
};

// Sets last_terminal_status "failed" and the five recovery meta keys from the run.
void stamp_failed_recovery(Json& execution_data, const AttentionRun& run) {
  // All five meta keys are overwritten, with null where the run has no reason, so nothing from an
  // earlier failure lingers. The status key is also what kRestorableNodes later looks for.
  execution_data["last_terminal_status"] = "failed";
  Json& meta = object_member(execution_data, "meta");
  meta["native_recovery_status"] = run.status;
  meta["native_recovery_phase"] = run.phase;
  // The action reason wins over the failure reason, and the fixed sentence serves when both are
  // absent. A run that statement 4 has just classified has both, so its node shows the "Generated
  // commit exists locally" text.
  meta["provider_error_message"] =
      run.needs_user_action_reason.value_or(run.failure_reason.value_or("Native agent run requires attention."));
  meta["needs_user_action_reason"] = json_or_null(run.needs_user_action_reason);
  meta["failure_reason"] = json_or_null(run.failure_reason);
}

// Selects by status, not by what this start changed, so runs parked by earlier starts come back
// each time and write_failed_nodes has to recognise nodes that are already right. live_ids must be
// a JSON array: json_each turns it into rows, and "[]" gives none, which leaves every run in.
Result<std::vector<AttentionRun>> runs_needing_attention(sqlite::Connection& conn, const std::string& live_ids) {
  auto stmt = TRY(conn.prepare(
      "SELECT assistant_node_id, workspace_id, status, phase, datetime(started_at, 'unixepoch'), "
      "datetime(updated_at, 'unixepoch'), user_node_id, failure_reason, needs_user_action_reason, updated_at "
      "FROM agent_run_ledger WHERE workspace_id IS NOT NULL "
      "AND status IN ('needs_user_action', 'failed_finalization') AND phase <> 'resuming_provider_thread' "
      "AND assistant_node_id NOT IN (SELECT value FROM json_each(?1))"));
  TRY(stmt.bind_all(live_ids));
  std::vector<AttentionRun> runs;
  while (TRY(stmt.step()))
    runs.push_back({stmt.text(0), stmt.text(1), stmt.text(2), stmt.text(3), stmt.text(4), stmt.text(5),
                    stmt.optional_text(6), stmt.optional_text(7), stmt.optional_text(8), stmt.int64(9)});
  return runs;
}

// Each run ends in one of three ways: a missing node is inserted, a deleted one is left alone, an
// existing one is updated in place if anything differs. These writes are not part of the count
// that reconciliation returns.
Status write_failed_nodes(sqlite::Connection& conn, const std::string& live_ids) {
  const auto runs = TRY(runs_needing_attention(conn, live_ids));
  // Deleted rows are read on purpose. With a deleted_at filter here a deleted node would look
  // missing, and the code below would try to insert it again.
  auto existing = TRY(conn.prepare(
      "SELECT deleted_at IS NOT NULL, execution_data_json, payload_json, content, parent_id, status, updated_at, "
      "local_updated_at FROM local_nodes WHERE id = ?1"));
  auto insert = TRY(conn.prepare(
      "INSERT INTO local_nodes (id, workspace_id, parent_id, role, content, status, execution_data_json, "
      "payload_json, created_at, updated_at, deleted_at, local_updated_at) "
      "VALUES (?1, ?2, ?3, 'assistant', '', 'failed', ?4, ?5, ?6, ?7, NULL, ?8)"));
  // An existing node keeps its content, its other payload keys (the timeline among them) and its
  // place in the graph; only what the recovery states changes.
  auto update = TRY(conn.prepare(
      "UPDATE local_nodes SET status = 'failed', execution_data_json = ?2, payload_json = ?3, updated_at = ?4, "
      "local_updated_at = ?5 WHERE id = ?1 AND deleted_at IS NULL"));
  for (const auto& run : runs) {
    TRY(existing.reset());
    TRY(existing.bind_all(run.assistant_node_id));
    if (!TRY(existing.step())) {
      Json execution_data = Json::object();
      // The column and the payload's execution_data are filled from this one object, so a new node
      // starts with both copies equal.
      stamp_failed_recovery(execution_data, run);
      Json payload = {{"id", run.assistant_node_id}, {"role", "assistant"},     {"workspaceId", run.workspace_id},
                      {"parentId", json_or_null(run.user_node_id)},            {"content", ""},
                      {"status", "failed"},       {"createdAt", run.created_at}, {"updatedAt", run.updated_at},
                      {"execution_data", execution_data}};
      TRY(insert.reset());
      TRY(insert.bind_all(run.assistant_node_id, run.workspace_id, run.user_node_id, common::to_compact(execution_data),
                          common::to_compact(payload), run.created_at, run.updated_at, run.updated_at_seconds));
      TRY(insert.run());
      continue;
    }
    if (existing.int64(0) != 0) continue;  // a deleted node stays as it was
    // Kept apart from the payload's copy because the comparison below needs the column's text
    // exactly as it was stored.
    const auto stored_execution = existing.optional_text(1);
    // The fallback takes parent and content from the node row, not from the run, so a damaged
    // payload does not move the node or lose its text. status and updatedAt are missing here
    // because they are set below.
    Json payload = parse_object_or(existing.optional_text(2), {{"id", run.assistant_node_id},
                                                               {"role", "assistant"},
                                                               {"workspaceId", run.workspace_id},
                                                               {"parentId", json_or_null(existing.optional_text(4))},
                                                               {"content", existing.text(3)}});
    // The payload's execution data and the column mirror each other; the payload's copy leads.
    Json execution_data = payload.contains("execution_data") && payload["execution_data"].is_object()
                              ? payload["execution_data"]
                              : parse_object_or(stored_execution, Json::object());
    stamp_failed_recovery(execution_data, run);
    payload["status"] = "failed";
    // The ledger's time, not the current one. Statements 4 and 5 pass over runs that are already
    // parked, so their time stands still and a later start produces the same text again.
    payload["updatedAt"] = run.updated_at;
    // Written to the payload as well as to the column, which brings the two copies back together
    // if they had drifted apart.
    payload["execution_data"] = execution_data;
    std::string execution_text = common::to_compact(execution_data);
    std::string payload_text = common::to_compact(payload);
    // A node written by an earlier start is usually exactly this already; skip the write then.
    const bool unchanged = existing.optional_text(5) == "failed" && existing.optional_text(6) == run.updated_at &&
                           existing.optional_int64(7) == run.updated_at_seconds && stored_execution == execution_text &&
                           existing.optional_text(2) == payload_text;
    // Without this skip each start would rewrite the nodes of all parked runs. A node whose column
    // and payload copies differ fails the comparison and is written once to align them.
    if (unchanged) continue;
    TRY(update.reset());
    TRY(update.bind_all(run.assistant_node_id, execution_text, payload_text, run.updated_at, run.updated_at_seconds));
    TRY(update.run());
  }
  return {};
}

}  // namespace

Result<uint64_t> reconcile_agent_runs_on_startup(Tx& tx) { return reconcile_agent_runs_on_startup_sparing(tx, {}); }

// The order of the steps carries meaning, since several test columns that an earlier one has just
// set. All of them share the caller's transaction, so each sees the changes made before it.
Result<uint64_t> reconcile_agent_runs_on_startup_sparing(Tx& tx, const std::vector<std::string>& live_node_ids) {
  sqlite::Connection& conn = tx.conn();
  // Dumped as a JSON array, such as ["a","b"], so that one bound parameter can carry any number of
  // ids into the SQL; an empty list gives [].
  const std::string live_ids = common::Json(live_node_ids).dump();
  int64_t changed = TRY(run_with(conn, kSettleServerFinal, tx.now_unix_seconds()));
  // Must come before the next statement, which moves the ledger's updated_at to now. The restored
  // node takes its times from that column and would otherwise be dated to this restart.
  changed += TRY(restore_completed_nodes(conn));
  changed += TRY(run_with(conn, kSettleLocalCompleted, tx.now_unix_seconds()));
  // Relies on the statement before it. A completed run with a commit in a workspace without cloud
  // backup is server-final by now; in the other order it could be classed as failed_finalization.
  changed += TRY(run_with(conn, kClassifyFailedFinalization, tx.now_unix_seconds()));
  {
    // Does not overlap with statement 4: that one requires an output commit and this one requires
    // that there is none, so no run is counted by both.
    auto park = TRY(conn.prepare(kClassifyNeedsUserAction));
    TRY(park.bind_all(tx.now_unix_seconds(), live_ids));
    changed += TRY(park.run());
  }
  // Comes last so that runs parked a moment ago by statements 4 and 5 get their failed node in the
  // same start.
  TRY(write_failed_nodes(conn, live_ids));
  return static_cast<uint64_t>(changed);
}

// A run in needs_user_action qualifies only if its reason begins with the words statement 5
// writes. The pattern stops before the punctuation where the two wordings of that statement part,
// so it matches both; changing the text there without changing it here would end the resuming of
// parked runs. A null reason does not match.
Result<std::vector<AgentRunLedgerRow>> list_startup_resume_candidates(ReadTx& tx) {
  sqlite::Connection& conn = tx.conn();
  auto stmt = TRY(conn.prepare(std::string("SELECT ") + kLedgerColumns + R"sql( FROM agent_run_ledger
WHERE cleanup_completed = 0 AND server_final_persisted = 0 AND terminal_status IS NULL
AND output_commit_sha IS NULL
AND status NOT IN ('completed', 'failed', 'cancelled', 'error', 'failed_setup', 'failed_spawn',
                   'failed_finalization', 'failed_runtime')
AND (status <> 'needs_user_action'
     OR needs_user_action_reason LIKE 'App restarted before this run reached a terminal state%')
AND agent_type IN ('codex', 'claude', 'opencode')
AND login_profile_id IS NOT NULL AND repo_path IS NOT NULL AND worktree_path IS NOT NULL
ORDER BY updated_at ASC)sql"));
  std::vector<AgentRunLedgerRow> rows;
  // A row for which row_or_skip gives nothing is left out and the loop goes on. The two lists
  // below wrap read_ledger_row in TRY instead, so there one unreadable row fails the whole call.
  while (TRY(stmt.step()))
    if (auto row = row_or_skip(tx, "agent_run_ledger", stmt, 2, read_ledger_row(stmt))) rows.push_back(std::move(*row));
  return rows;
}

// An error here means the list could not be completed; the caller gets no partial list that it
// might take for all the remaining worktrees.
Result<std::vector<AgentRunLedgerRow>> list_unfinished_runs_with_worktrees(ReadTx& tx) {
  auto stmt = TRY(tx.conn().prepare(std::string("SELECT ") + kLedgerColumns +
                                    " FROM agent_run_ledger WHERE cleanup_completed = 0 AND worktree_path IS NOT NULL "
                                    "ORDER BY updated_at ASC"));
  std::vector<AgentRunLedgerRow> rows;
  while (TRY(stmt.step())) rows.push_back(TRY(read_ledger_row(stmt)));
  return rows;
}

// The acknowledgement is looked up in session_kv with the assistant node id as the session id.
// Only the presence of the key counts, its value is not read, and EXISTS lists a run once however
// many rows match.
Result<std::vector<AgentRunLedgerRow>> list_interrupted_cleanup_candidates(ReadTx& tx) {
  auto stmt = TRY(tx.conn().prepare(std::string("SELECT ") + kLedgerColumns + R"sql( FROM agent_run_ledger AS l
WHERE l.cleanup_completed = 0 AND l.terminal_status IS NOT NULL
AND l.status NOT IN ('needs_user_action', 'failed_finalization')
AND EXISTS (SELECT 1 FROM session_kv AS k WHERE k.session_id = l.assistant_node_id AND k.key = 'finalize_ack')
ORDER BY l.updated_at ASC)sql"));
  std::vector<AgentRunLedgerRow> rows;
  while (TRY(stmt.step())) rows.push_back(TRY(read_ledger_row(stmt)));
  return rows;
}

Result<bool> run_journal_has_event_type(ReadTx& tx, std::string_view run_id, std::string_view event_type) {
  auto stmt = TRY(tx.conn().prepare(
      "SELECT EXISTS (SELECT 1 FROM agent_run_events WHERE run_id = ?1 AND event_type = ?2)"));
  TRY(stmt.bind_all(run_id, event_type));
  // The result of step needs no test: SELECT EXISTS yields exactly one row, holding 0 for an
  // unknown run or type.
  TRY(stmt.step());
  return stmt.int64(0) != 0;
}

// Sets the phase that statements 5 and 6 pass over, so it has to run before reconciliation to
// protect the run. It does not check the current status, and a node without a ledger row changes
// nothing and still succeeds. With the reasons cleared, a later parking records a fresh
// failure_reason, since statement 5 keeps one that is already there.
Status mark_agent_run_startup_resuming(Tx& tx, std::string_view assistant_node_id) {
  const int64_t now = tx.now_unix_seconds();
  sqlite::Connection& conn = tx.conn();
  auto stmt = TRY(conn.prepare(
      "UPDATE agent_run_ledger SET status = 'running', phase = ?2, pid = NULL, failure_reason = NULL, "
      "needs_user_action_reason = NULL, updated_at = ?3 WHERE assistant_node_id = ?1"));
  // The text stored here has to equal the literal 'resuming_provider_thread' in the SQL above; if
  // the two differed, a resumed run would lose this exemption.
  TRY(stmt.bind_all(assistant_node_id, to_text(RunPhase::resuming_provider_thread), now));
  TRY(stmt.run());
  return {};
}

}  // namespace db::reconcile
