// Nodes that never reached run admission, runs whose journal already ended, and launch requests
// whose run exists.
#include <limits>
#include <string>
#include <vector>

#include "common/time_format.h"
#include "db/ledger/rows.h"
#include "db/reconcile/reconcile.h"
#include "db/row_skips.h"

namespace db::reconcile {

using common::Json;

namespace {

// The first three terms are those of the partial index idx_local_nodes_live_assistants, word for
// word, so that the watchdog's pass reads only live assistant nodes (local_updated_at is NOT NULL).
constexpr const char* kStalePrelaunchNodes = R"sql(
SELECT node.id, node.workspace_id, COALESCE(node.payload_json, '{}'), node.execution_data_json
FROM local_nodes AS node
WHERE node.deleted_at IS NULL AND node.role = 'assistant'
  AND node.status IN ('pending', 'creating', 'initializing', 'preparing_worktree', 'running', 'streaming',
                      'finalizing')
  AND node.local_updated_at <= ?1
  AND (json_extract(CASE WHEN json_valid(node.execution_data_json) THEN node.execution_data_json ELSE '{}' END,
                    '$.current_run_id') IS NULL
       OR json_extract(CASE WHEN json_valid(node.execution_data_json) THEN node.execution_data_json ELSE '{}' END,
                       '$.meta.quick_reply') = 1
       OR json_extract(CASE WHEN json_valid(node.payload_json) THEN node.payload_json ELSE '{}' END,
                       '$.execution_data.current_run_id') IS NULL
       OR json_extract(CASE WHEN json_valid(node.payload_json) THEN node.payload_json ELSE '{}' END,
                       '$.execution_data.meta.quick_reply') = 1)
  AND NOT EXISTS (SELECT 1 FROM agent_run_ledger AS ledger WHERE ledger.assistant_node_id = node.id))sql";

// One selected row, copied out so that the select can end before updates begin. The payload is
// "{}" where the column was null; execution_data is none in that case.
struct StaleNode {
  std::string id, workspace_id, payload;
  std::optional<std::string> execution_data;
};

// Chooses among four texts by trigger and by whether a stage was recorded; a trigger other than
// "startup" is worded as a stall or timeout.
std::string prelaunch_failure_text(std::string_view trigger, const std::optional<std::string>& stage) {
  if (trigger == "startup")
    return stage ? "App restarted while native agent setup was at stage '" + *stage + "', before the run was accepted."
                 : "App restarted before this run reached the native agent runner. No native session or ledger was "
                   "found.";
  return stage ? "Native agent setup stalled at stage '" + *stage +
                     "' before the run was accepted. No native session or ledger was created."
               : "The send flow did not reach the native agent runner before the setup timeout. No native session or "
                 "ledger was created.";
}

// The payload and execution data of a node failed before admission, edited as text pair.
std::pair<std::string, std::string> failed_setup_texts(const StaleNode& node, std::string_view trigger,
                                                       const std::string& now_text) {
  // Text that does not parse to an object is replaced by a minimal payload. The "{}" of a null
  // column does parse, and gets its required members further down.
  auto parsed = common::parse_json(node.payload);
  Json payload = parsed && parsed->is_object()
                     ? std::move(*parsed)
                     : Json{{"id", node.id}, {"workspaceId", node.workspace_id}, {"role", "assistant"}, {"content", ""}};

  Json execution_data = Json::object();
  // The payload's own execution data wins over the column. A payload member that is present but
  // not an object, such as null, starts from empty without consulting the column; the column is
  // used only when the member is absent.
  if (auto found = payload.find("execution_data"); found != payload.end()) {
    if (found->is_object()) execution_data = *found;
  } else if (node.execution_data) {
    auto stored = common::parse_json(*node.execution_data);
    if (stored && stored->is_object()) execution_data = std::move(*stored);
  }

  std::optional<std::string> stage;
  if (auto meta = execution_data.find("meta"); meta != execution_data.end() && meta->is_object())
    if (auto value = meta->find("prelaunch_stage"); value != meta->end() && value->is_string())
      stage = value->get<std::string>();
  const std::string failure = prelaunch_failure_text(trigger, stage);

  execution_data["last_terminal_status"] = "failed_setup";
  execution_data["stop_reason"] = failure;
  // Creates the member as null when it is missing, which the next line turns into an object.
  // Existing members, the recorded stage among them, are kept beside the new ones.
  Json& meta = execution_data["meta"];
  if (!meta.is_object()) meta = Json::object();
  meta["native_recovery_status"] = "failed_setup";
  meta["native_recovery_phase"] = "prelaunch_reconciliation";
  meta["native_recovery_trigger"] = trigger;
  meta["provider_error_message"] = failure;
  meta["failure_reason"] = failure;
  meta["needs_user_action_reason"] = "Review or rerun this node; no native agent session exists to resume.";

  payload["id"] = node.id;
  payload["workspaceId"] = node.workspace_id;
  payload["role"] = "assistant";
  // Text the node already had is kept; only a missing member is filled in.
  if (!payload.contains("content")) payload["content"] = "";
  payload["status"] = "failed_setup";
  payload["updatedAt"] = now_text;
  // The same object goes into the payload and the column, so the two copies agree after the
  // update, even where they differed before.
  payload["execution_data"] = execution_data;
  return {common::to_compact(execution_data), common::to_compact(payload)};
}

}  // namespace

// Reads the stale nodes, rewrites each one's texts and marks it "failed_setup". That status is
// outside the select's list of live ones, so a later pass does not pick the node up again.
Result<uint64_t> reconcile_stale_prelaunch_local_nodes(Tx& tx, int64_t threshold_seconds, std::string_view trigger) {
  sqlite::Connection& conn = tx.conn();
  const int64_t now = tx.now_unix_seconds();
  // A negative threshold would put the cutoff in the future and catch nodes updated just now; it
  // counts as 0.
  const int64_t threshold = std::max<int64_t>(threshold_seconds, 0);
  // With now 1000 and threshold 300 the cutoff is 700: a node last updated at 700 is taken, one at
  // 701 is not. The comparison adds to the minimum because subtracting first could overflow.
  const int64_t cutoff =
      now < std::numeric_limits<int64_t>::min() + threshold ? std::numeric_limits<int64_t>::min() : now - threshold;
  const std::string now_text = common::rfc3339_millis(tx.now_unix_millis());

  // All rows are read before the first update, because the updates change the status and time the
  // select filters on, and SQLite does not define whether a running select sees such changes.
  std::vector<StaleNode> nodes;
  {
    // A run id missing from either copy, column or payload, is enough to qualify, as is a quick
    // reply in either. Invalid JSON is read as "{}", so a damaged row counts as having no run id
    // instead of failing the query. A ledger row for the node rules it out.
    auto select = TRY(conn.prepare(kStalePrelaunchNodes));
    TRY(select.bind_all(cutoff));
    while (TRY(select.step()))
      nodes.push_back({select.text(0), select.text(1), select.text(2), select.optional_text(3)});
  }
  auto update = TRY(conn.prepare(
      "UPDATE local_nodes SET status = 'failed_setup', execution_data_json = ?2, payload_json = ?3, "
      "updated_at = ?4, local_updated_at = ?5 WHERE id = ?1 AND deleted_at IS NULL"));
  uint64_t count = 0;
  for (const auto& node : nodes) {
    const auto [execution_data, payload] = failed_setup_texts(node, trigger, now_text);
    // A statement that has been stepped accepts new bindings only after a reset.
    TRY(update.reset());
    TRY(update.bind_all(node.id, execution_data, payload, now_text, now));
    count += static_cast<uint64_t>(TRY(update.run()));
  }
  return count;
}

// Finds runs that the ledger holds as unfinished although their journal has a stop event with a
// final status, least recently updated first. "provider_status" decides when it is not null:
// "running" there hides a "completed" in "status", while null lets "status" count. It only reads;
// the rows are left for the caller to settle.
Result<std::vector<AgentRunLedgerRow>> list_terminal_journal_recovery_candidates(ReadTx& tx) {
  sqlite::Connection& conn = tx.conn();
  // The first three terms are those of the partial index idx_agent_run_ledger_unfinished: the
  // watchdog runs this on every tick and reads only unfinished runs.
  auto stmt = TRY(conn.prepare(std::string("SELECT ") + kLedgerColumns + R"sql( FROM agent_run_ledger AS ledger
WHERE ledger.cleanup_completed = 0 AND ledger.server_final_persisted = 0 AND ledger.terminal_status IS NULL
AND ledger.status NOT IN ('completed', 'failed', 'cancelled', 'error', 'failed_setup', 'failed_spawn',
                          'failed_finalization', 'failed_runtime', 'needs_user_action')
AND EXISTS (
  SELECT 1 FROM agent_run_events AS e
  WHERE e.run_id = ledger.run_id AND e.assistant_node_id = ledger.assistant_node_id
    AND e.event_type IN ('stop', 'provider_stop')
    AND COALESCE(json_extract(CASE WHEN json_valid(e.payload) THEN e.payload ELSE '{}' END, '$.provider_status'),
                 json_extract(CASE WHEN json_valid(e.payload) THEN e.payload ELSE '{}' END, '$.status'))
        IN ('completed', 'failed', 'cancelled', 'error', 'failed_setup', 'failed_spawn',
            'failed_finalization', 'failed_runtime'))
ORDER BY ledger.updated_at ASC)sql"));
  std::vector<AgentRunLedgerRow> rows;
  // A row for which row_or_skip yields nothing is left out and the scan goes on.
  while (TRY(stmt.step()))
    if (auto row = row_or_skip(tx, "agent_run_ledger", stmt, 2, read_ledger_row(stmt))) rows.push_back(std::move(*row));
  return rows;
}

// The run is matched by the request's assistant node, not by the request id. Without such a ledger
// row nothing changes and the call still succeeds, so success does not prove acceptance. The
// request's earlier status is not checked; its failure reason and lease are cleared along with it.
Status reconcile_agent_launch_request_accepted(Tx& tx, std::string_view request_id) {
  sqlite::Connection& conn = tx.conn();
  const int64_t now = tx.now_unix_seconds();
  auto stmt = TRY(conn.prepare(
      "UPDATE agent_launch_requests SET status = 'accepted', failure_reason = NULL, lease_owner = NULL, "
      "lease_expires_at = NULL, updated_at = ?2 WHERE request_id = ?1 AND EXISTS (SELECT 1 FROM agent_run_ledger "
      "AS ledger WHERE ledger.assistant_node_id = agent_launch_requests.assistant_node_id)"));
  TRY(stmt.bind_all(request_id, now));
  TRY(stmt.run());
  return {};
}

}  // namespace db::reconcile
