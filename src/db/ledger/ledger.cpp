// Run ledger rows: admission, the upsert by run id, the read by assistant node, repository paths.
#include "db/ledger/ledger.h"

#include "common/time_format.h"
#include "db/ledger/rows.h"
#include "db/row_skips.h"

namespace db::ledger {
namespace {

// Written to the same prelaunch_stage paths that record_agent_prelaunch_stage in the leases code
// fills, where it replaces the last stage before admission.
constexpr const char* kAdmissionStage = "native_run_admitted";

// The stored row of a run id, as far as admission needs it.
struct RunIdOwner {
  // Kept beside the answer, not in it: admission compares this id first and hands out the answer
  // only when it matches.
  std::string assistant_node_id;
  AlreadyAdmitted answer;
};

// Empty when the run id is unused. Worktree, branch and pid may be NULL in the row and then stay
// empty in the answer; a missing node id or status is an error.
Result<std::optional<RunIdOwner>> find_run_id_owner(sqlite::Connection& conn, std::string_view run_id) {
  auto stmt = TRY(conn.prepare(
      "SELECT assistant_node_id, worktree_path, branch_name, status, pid FROM agent_run_ledger WHERE run_id = ?1"));
  TRY(stmt.bind_all(run_id));
  if (!TRY(stmt.step())) return std::optional<RunIdOwner>();
  RunIdOwner owner;
  owner.assistant_node_id = TRY(stmt.required_text(0));
  owner.answer.worktree_path = stmt.optional_text(1);
  owner.answer.branch_name = stmt.optional_text(2);
  owner.answer.status = TRY(stmt.required_text(3));
  owner.answer.pid = stmt.optional_int64(4);
  return std::optional<RunIdOwner>(std::move(owner));
}

// (run id, status) of the assistant node's row, if it has one.
Result<std::optional<std::pair<std::string, std::string>>> find_node_run(sqlite::Connection& conn,
                                                                        std::string_view assistant_node_id) {
  // Looks up by node, where find_run_id_owner looks up by run id. Admission needs both, since
  // either one may already be taken.
  auto stmt = TRY(conn.prepare("SELECT run_id, status FROM agent_run_ledger WHERE assistant_node_id = ?1"));
  TRY(stmt.bind_all(assistant_node_id));
  if (!TRY(stmt.step())) return std::optional<std::pair<std::string, std::string>>();
  return std::optional(std::pair(TRY(stmt.required_text(0)), TRY(stmt.required_text(1))));
}

// True when the node has a row and it is tombstoned, or its workspace is.
Result<bool> node_is_deleted(sqlite::Connection& conn, std::string_view node_id) {
  // The answer is whether a row came back. A node without a row gives false, so admission goes on
  // for it, as it does when the node's workspace has no row.
  auto stmt = TRY(conn.prepare(
      "SELECT 1 FROM local_nodes AS node WHERE node.id = ?1 AND (node.deleted_at IS NOT NULL OR EXISTS ("
      "SELECT 1 FROM local_workspaces AS workspace WHERE workspace.id = node.workspace_id "
      "AND workspace.deleted_at IS NOT NULL))"));
  TRY(stmt.bind_all(node_id));
  return TRY(stmt.step());
}

Status insert_admitted_row(sqlite::Connection& conn, const AgentRunLedgerUpsert& r, int64_t now) {
  // last_seq is the literal 1 because insert_first_event writes event 1 in the same admission; the
  // two must change together. There is no conflict clause: admit_agent_run has already looked for
  // a row with this run id or node.
  auto stmt = TRY(conn.prepare(
      "INSERT INTO agent_run_ledger (run_id, user_node_id, assistant_node_id, workspace_id, repo_path, "
      "worktree_path, branch_name, parent_commit, pid, agent_type, status, phase, last_seq, started_at, "
      "updated_at, login_profile_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, 1, ?13, ?13, ?14)"));
  TRY(stmt.bind_all(r.run_id, r.user_node_id, r.assistant_node_id, r.workspace_id, r.repo_path, r.worktree_path,
                    r.branch_name, r.parent_commit, r.pid, r.agent_type, to_text(r.status), to_text(r.phase), now,
                    r.login_profile_id));
  TRY(stmt.run());
  return {};
}

// Writes number 1 directly instead of asking the journal for the next one, so the run must have no
// events yet. The next journal append computes MAX(seq) + 1 and gets 2. Status and phase are fixed
// to "accepted" here, while the ledger row takes them from the record.
Status insert_first_event(sqlite::Connection& conn, const AgentRunLedgerUpsert& r, std::string_view payload,
                          int64_t now) {
  auto stmt = TRY(conn.prepare(
      "INSERT INTO agent_run_events (run_id, assistant_node_id, seq, event_type, status, phase, payload, timestamp) "
      "VALUES (?1, ?2, 1, 'agent:lifecycle', 'accepted', 'accepted', ?3, ?4)"));
  TRY(stmt.bind_all(r.run_id, r.assistant_node_id, payload, now));
  TRY(stmt.run());
  return {};
}

// Writes the admission stage into the live node's payload and execution data. A column that is not
// valid JSON starts over from {}; json_set creates missing objects on the path and leaves a
// non-object on the path as it is.
Status stamp_admitted_node(sqlite::Connection& conn, std::string_view node_id, std::string_view run_id,
                           std::string_view stamped_at) {
  // json_valid of NULL is NULL, which sends the CASE to its ELSE, so a NULL column also starts
  // from {}. Without that, json_set on NULL would return NULL and the stage would be lost.
  auto stmt = TRY(conn.prepare(
      "UPDATE local_nodes SET "
      "payload_json = json_set(CASE WHEN json_valid(payload_json) THEN payload_json ELSE '{}' END, "
      "'$.execution_data.meta.prelaunch_run_id', ?2, '$.execution_data.meta.prelaunch_stage', ?3, "
      "'$.execution_data.meta.prelaunch_stage_at', ?4), "
      "execution_data_json = json_set(CASE WHEN json_valid(execution_data_json) THEN execution_data_json "
      "ELSE '{}' END, '$.meta.prelaunch_run_id', ?2, '$.meta.prelaunch_stage', ?3, '$.meta.prelaunch_stage_at', ?4) "
      "WHERE id = ?1 AND deleted_at IS NULL"));
  TRY(stmt.bind_all(node_id, run_id, kAdmissionStage, stamped_at));
  // A node that has no row is no error: the update changes nothing and the admission still
  // succeeds.
  TRY(stmt.run());
  return {};
}

}  // namespace

// Runs its refusals first and writes last, so a refused or repeated admission changes nothing.
// Repeating it for the same run and node returns the stored worktree, branch, status and pid,
// without a second first event or a new stamp.
Result<AgentRunAdmission> admit_agent_run(Tx& tx, const AgentRunLedgerUpsert& record,
                                          std::string_view first_event_payload) {
  // The ledger and the event store whole seconds; the node's stamp is RFC 3339 text with
  // milliseconds.
  const int64_t now = tx.now_unix_seconds();
  const std::string stamped_at = common::rfc3339_millis(tx.now_unix_millis());
  sqlite::Connection& conn = tx.conn();
  // Has to come before the lookup by node: a repeated admission would otherwise find its own row
  // there and be refused as a conflict with itself.
  if (auto owner = TRY(find_run_id_owner(conn, record.run_id))) {
    if (owner->assistant_node_id != record.assistant_node_id)
      return fail("Agent run " + record.run_id + " already belongs to assistant node " + owner->assistant_node_id +
                  "; refusing to reuse it for " + record.assistant_node_id + ".");
    return owner->answer;
  }
  // The run id is known to be unused by now, so a row found here belongs to a different run. Its
  // status is reported but not weighed: a finished run blocks the node as well.
  if (auto other = TRY(find_node_run(conn, record.assistant_node_id)))
    return fail("Assistant node " + record.assistant_node_id + " already belongs to run " + other->first +
                " (status: " + other->second + "); refusing to start conflicting run " + record.run_id + ".");
  // A stop finds its run through the run's live node in its live workspace, and every deletion of a
  // node refuses one whose run is admitted: admitting a run for a node deleted already would let
  // its agent run unstoppable. Here, in the admission's transaction, whichever commits first wins.
  if (TRY(node_is_deleted(conn, record.assistant_node_id)))
    return fail("Agent node " + record.assistant_node_id + " was not found.");
  // Row, first event and stamp rely on the caller's transaction to appear together. A failure in
  // one returns at once and leaves the later ones undone.
  TRY(insert_admitted_row(conn, record, now));
  TRY(insert_first_event(conn, record, first_event_payload, now));
  TRY(stamp_admitted_node(conn, record.assistant_node_id, record.run_id, stamped_at));
  return Admitted{};
}

Status upsert_agent_run_ledger(Tx& tx, const AgentRunLedgerUpsert& r) {
  const int64_t now = tx.now_unix_seconds();
  // On conflict, node, status, phase and updated_at are overwritten, while the COALESCE columns
  // change only when the record has a value. With pid 42 stored, a record without a pid keeps 42
  // and one with 57 stores 57, so this call cannot set such a column back to NULL. started_at is
  // missing from the update list and keeps the first insert's time; last_seq is not named at all,
  // so an update leaves the journal's mirror alone.
  auto stmt = TRY(tx.conn().prepare(
      "INSERT INTO agent_run_ledger (run_id, user_node_id, assistant_node_id, workspace_id, repo_path, "
      "worktree_path, branch_name, parent_commit, pid, agent_type, status, phase, started_at, updated_at, "
      "login_profile_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?13, ?14) "
      "ON CONFLICT(run_id) DO UPDATE SET "
      "assistant_node_id = excluded.assistant_node_id, status = excluded.status, phase = excluded.phase, "
      "updated_at = excluded.updated_at, "
      "user_node_id = COALESCE(excluded.user_node_id, user_node_id), "
      "workspace_id = COALESCE(excluded.workspace_id, workspace_id), "
      "repo_path = COALESCE(excluded.repo_path, repo_path), "
      "worktree_path = COALESCE(excluded.worktree_path, worktree_path), "
      "branch_name = COALESCE(excluded.branch_name, branch_name), "
      "parent_commit = COALESCE(excluded.parent_commit, parent_commit), "
      "pid = COALESCE(excluded.pid, pid), "
      "agent_type = COALESCE(excluded.agent_type, agent_type), "
      "login_profile_id = COALESCE(excluded.login_profile_id, login_profile_id)"));
  // The values follow the placeholders in order; now is ?13 and fills both started_at and
  // updated_at of a new row.
  TRY(stmt.bind_all(r.run_id, r.user_node_id, r.assistant_node_id, r.workspace_id, r.repo_path, r.worktree_path,
                    r.branch_name, r.parent_commit, r.pid, r.agent_type, to_text(r.status), to_text(r.phase), now,
                    r.login_profile_id));
  TRY(stmt.run());
  return {};
}

Result<std::optional<AgentRunLedgerRow>> get_agent_run_ledger_by_assistant(ReadTx& tx,
                                                                         std::string_view assistant_node_id) {
  // Cached: every journal append of a run looks its row up.
  static const std::string sql =
      std::string("SELECT ") + kLedgerColumns + " FROM agent_run_ledger WHERE assistant_node_id = ?1";
  // The text is built once, on the first call, and stays the same, so later calls can find the
  // cached statement by it. The handle is a pointer-like object, hence the arrows and the
  // dereference below.
  auto stmt = TRY(tx.conn().cached(sql));
  TRY(stmt->bind_all(assistant_node_id));
  if (!TRY(stmt->step())) return std::optional<AgentRunLedgerRow>();
  return std::optional(TRY(read_ledger_row(*stmt)));
}

// Differs from the lookup by assistant node in its key and in preparing the statement on each
// call. An unknown run id is an empty optional, not an error.
Result<std::optional<AgentRunLedgerRow>> get_agent_run_ledger_by_run_id(ReadTx& tx, std::string_view run_id) {
  auto stmt = TRY(tx.conn().prepare(std::string("SELECT ") + kLedgerColumns + " FROM agent_run_ledger WHERE run_id = ?1"));
  TRY(stmt.bind_all(run_id));
  if (!TRY(stmt.step())) return std::optional<AgentRunLedgerRow>();
  return std::optional(TRY(read_ledger_row(stmt)));
}

Result<bool> run_awaits_user(ReadTx& tx, std::string_view assistant_node_id, std::string_view workspace_id) {
  // The workspace is part of the match: a waiting run recorded under another workspace, or under
  // none, gives false, as does a node without a run.
  auto stmt = TRY(tx.conn().cached(
      "SELECT 1 FROM agent_run_ledger WHERE assistant_node_id = ?1 AND workspace_id = ?2 "
      "AND status IN ('needs_user_action', 'failed_finalization') LIMIT 1"));
  TRY(stmt->bind_all(assistant_node_id, workspace_id));
  return TRY(stmt->step());
}

Result<std::vector<std::string>> list_agent_run_repo_paths(ReadTx& tx) {
  // DISTINCT compares the stored text, not the directory it names: "/a" and "/a/" come back as two
  // paths. Without ORDER BY the order is unspecified.
  auto stmt = TRY(tx.conn().prepare(
      "SELECT DISTINCT repo_path FROM agent_run_ledger WHERE repo_path IS NOT NULL AND repo_path <> ''"));
  std::vector<std::string> paths;
  // Column 0 serves both as the key for a skipped row and as the value; an unreadable path is left
  // out and the others are still returned.
  while (TRY(stmt.step()))
    if (auto path = row_or_skip(tx, "agent_run_ledger", stmt, 0, stmt.required_text(0))) paths.push_back(std::move(*path));
  return paths;
}

}  // namespace db::ledger
