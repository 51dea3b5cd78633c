// Nodes failed before admission, the journal recovery listing and accepted launch requests, on
// seeded stores.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reconcile_fixture.h"

namespace {

using reconcile_test::ledger_insert;

// Seeds assistant nodes of chosen ages and checks which ones the stale prelaunch pass marks
// failed_setup, and with what text. A node's age is the clock's time minus its local_updated_at.
class StalePrelaunch : public reconcile_test::StoreFixture {
 protected:
  // An assistant node updated `age` seconds before now.
  std::string node(const std::string& id, int64_t age, const std::string& execution_data, const std::string& payload,
                   const std::string& status = "running", const std::string& role = "assistant",
                   const std::string& deleted_at = "NULL") {
    // execution_data, payload and deleted_at go into the SQL as they are, so callers pass NULL or
    // a literal with its own single quotes. The other text values are quoted here and must not
    // contain a single quote.
    return "INSERT INTO local_nodes (id, workspace_id, role, content, status, execution_data_json, payload_json, "
           "created_at, updated_at, deleted_at, local_updated_at) VALUES ('" + id + "', 'w', '" + role + "', '', '" +
           status + "', " + execution_data + ", " + payload + ", 'C', 'U', " + deleted_at + ", " +
           std::to_string(kNow - age) + ");\n";
  }
  std::string failed_ids() {
    // The inner query sorts because group_concat promises no order of its own. Nodes that were
    // failed_setup before the pass are listed too.
    return query("SELECT group_concat(id, ',') FROM (SELECT id FROM local_nodes WHERE status = 'failed_setup' "
                 "ORDER BY id)");
  }
};

TEST_F(StalePrelaunch, FailsStaleUnadmittedNodesOnly) {
  const std::string run = R"('{"current_run_id":"r"}')";
  const std::string run_payload = R"('{"execution_data":{"current_run_id":"r"}}')";
  // The threshold is inclusive: with 60 seconds, 'edge' at 60 fails and 'fresh' at 59 does not.
  // 'has-run' is spared with a run id in both column and payload, but 'null-column' shows that the
  // payload's id alone is not enough. A quick_reply mark in either place, true or 1, makes the
  // node fail despite its run id. 'admitted' has no run id at all and is spared by the ledger row
  // that names it.
  seed(node("edge", 60, "NULL", R"('{"content":"hello","extra":1}')") +
       node("fresh", 59, "NULL", "NULL") +
       node("has-run", 600, run, run_payload) +
       node("quick-column", 600, R"('{"current_run_id":"r","meta":{"quick_reply":true}}')", run_payload) +
       node("quick-payload", 600, run, R"('{"execution_data":{"current_run_id":"r","meta":{"quick_reply":1}}}')") +
       node("null-column", 600, "NULL", run_payload) +
       node("admitted", 600, "NULL", "NULL") +
       ledger_insert("run_id, assistant_node_id, status, phase", "'r', 'admitted', 'running', 'running'") +
       node("deleted", 600, "NULL", "NULL", "running", "assistant", "'D'") +
       node("user", 600, "NULL", "NULL", "running", "user") + node("done", 600, "NULL", "NULL", "completed") +
       node("setup-failed", 600, "NULL", "NULL", "failed_setup"));

  auto count = write(db::reconcile::reconcile_stale_prelaunch_local_nodes, 60, "startup");
  ASSERT_TRUE(count) << count.error();
  // The four are edge, null-column, quick-column and quick-payload. 'setup-failed' appears in the
  // list below but was not changed by this pass.
  EXPECT_EQ(*count, 4u);
  EXPECT_EQ(failed_ids(), "edge,null-column,quick-column,quick-payload,setup-failed\n");

  const std::string failure =
      "App restarted before this run reached the native agent runner. No native session or ledger was found.";
  // The payload is merged, not replaced: content and extra survive while identity, status and time
  // are filled in. The 1 after the second timestamp says that the payload's execution_data equals
  // the column. The meta object is compared as whole text, so an added, missing or reordered key
  // fails the test. 1700000000 is the same moment as the ISO text beside it.
  EXPECT_EQ(query("SELECT status, updated_at, local_updated_at, json_extract(payload_json, '$.content'), "
                  "json_extract(payload_json, '$.extra'), json_extract(payload_json, '$.id'), "
                  "json_extract(payload_json, '$.workspaceId'), json_extract(payload_json, '$.role'), "
                  "json_extract(payload_json, '$.status'), json_extract(payload_json, '$.updatedAt'), "
                  "json_extract(payload_json, '$.execution_data') = execution_data_json, "
                  "json_extract(execution_data_json, '$.last_terminal_status'), "
                  "json_extract(execution_data_json, '$.stop_reason'), json_extract(execution_data_json, '$.meta') "
                  "FROM local_nodes WHERE id = 'edge'"),
            "failed_setup|2023-11-14T22:13:20.000Z|1700000000|hello|1|edge|w|assistant|failed_setup|"
            "2023-11-14T22:13:20.000Z|1|failed_setup|" + failure +
            "|{\"failure_reason\":\"" + failure + "\",\"native_recovery_phase\":\"prelaunch_reconciliation\","
            "\"native_recovery_status\":\"failed_setup\",\"native_recovery_trigger\":\"startup\","
            "\"needs_user_action_reason\":\"Review or rerun this node; no native agent session exists to resume.\","
            "\"provider_error_message\":\"" + failure + "\"}\n");

  // The first pass changed the status and set local_updated_at to now, so a repeat finds nothing
  // to fail.
  auto again = write(db::reconcile::reconcile_stale_prelaunch_local_nodes, 60, "startup");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, 0u);
}

TEST_F(StalePrelaunch, FailureTextFollowsTriggerAndStage) {
  struct Case {
    std::string id, execution_data, payload, trigger, failure;
  };
  // The trigger and the presence of a stage choose between four texts. A stage counts when it is a
  // string, even an empty one; the number 5 is treated as no stage. In 'column-stage' the payload
  // is not JSON, so the column supplies the stage, while an execution_data of null in the payload
  // is enough to stop that fallback.
  const std::vector<Case> cases = {
      {"startup-stage", "NULL", R"('{"execution_data":{"meta":{"prelaunch_stage":"native_command_received"}}}')",
       "startup",
       "App restarted while native agent setup was at stage 'native_command_received', before the run was accepted."},
      {"watchdog-stage", "NULL", R"('{"execution_data":{"meta":{"prelaunch_stage":"native_command_received"}}}')",
       "watchdog",
       "Native agent setup stalled at stage 'native_command_received' before the run was accepted. No native session "
       "or ledger was created."},
      {"watchdog-none", "NULL", "NULL", "watchdog",
       "The send flow did not reach the native agent runner before the setup timeout. No native session or ledger "
       "was created."},
      {"empty-stage", "NULL", R"('{"execution_data":{"meta":{"prelaunch_stage":""}}}')", "startup",
       "App restarted while native agent setup was at stage '', before the run was accepted."},
      {"number-stage", "NULL", R"('{"execution_data":{"meta":{"prelaunch_stage":5}}}')", "startup",
       "App restarted before this run reached the native agent runner. No native session or ledger was found."},
      // The stage comes from the column only when the payload has no execution data at all.
      {"column-stage", R"('{"meta":{"prelaunch_stage":"from_column"}}')", "'not json'", "startup",
       "App restarted while native agent setup was at stage 'from_column', before the run was accepted."},
      {"null-execution", R"('{"meta":{"prelaunch_stage":"from_column"}}')", R"('{"execution_data":null}')", "startup",
       "App restarted before this run reached the native agent runner. No native session or ledger was found."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // The cases share one store. Nodes from earlier rounds are already failed_setup, so each round
    // must count exactly its own node.
    seed(node(c.id, 600, c.execution_data, c.payload));
    auto count = write(db::reconcile::reconcile_stale_prelaunch_local_nodes, -5, c.trigger);  // negative: no threshold
    ASSERT_TRUE(count) << count.error();
    EXPECT_EQ(*count, 1u);
    EXPECT_EQ(query("SELECT json_extract(execution_data_json, '$.meta.failure_reason'), "
                    "json_extract(execution_data_json, '$.meta.native_recovery_trigger') FROM local_nodes WHERE id = '" +
                    c.id + "'"),
              c.failure + "|" + c.trigger + "\n");
  }
  // A payload that is not an object becomes the four-key default; a meta that is not an object is replaced.
  EXPECT_EQ(query("SELECT json_extract(payload_json, '$.id'), json_extract(payload_json, '$.content'), "
                  "json_extract(payload_json, '$.workspaceId') FROM local_nodes WHERE id = 'column-stage'"),
            "column-stage||w\n");
  // The text "s" gives way to an object with the six recovery keys, while the sibling key keep
  // stays; SQLite extracts JSON true as 1, hence "1|6".
  seed(node("meta-text", 600, "NULL", R"('{"execution_data":{"meta":"s","keep":true}}')"));
  ASSERT_TRUE(write(db::reconcile::reconcile_stale_prelaunch_local_nodes, 0, "startup"));
  EXPECT_EQ(query("SELECT json_extract(execution_data_json, '$.keep'), "
                  "(SELECT count(*) FROM json_each(execution_data_json, '$.meta')) FROM local_nodes WHERE id = 'meta-text'"),
            "1|6\n");
}

class JournalRecovery : public reconcile_test::StoreFixture {};

TEST_F(JournalRecovery, ListsUnfinalisedRunsWhoseJournalEnded) {
  // extra_columns and extra_values are appended to fixed SQL lists, so each starts with a comma or
  // is empty. An empty event_run means that the event belongs to the row's own run.
  struct Row {
    std::string id, status, extra_columns, extra_values, event_run, event_type, payload;
    bool listed;
  };
  // Both stop and provider_stop events count as the journal's end. A provider_status that is set
  // decides alone, so 'provider-running' is left out although its status says completed; a null
  // one falls back to status. Completed, failed and cancelled are terminal here, needs_user_action
  // is not. The later rows each fail on one further point, such as a terminal status already
  // stored, cleanup done, or a ledger status that is no longer in progress.
  const std::vector<Row> rows = {
      {"provider", "running", "", "", "", "provider_stop", R"({"provider_status":"completed","status":"running"})", true},
      {"status", "finalizing", "", "", "", "stop", R"({"status":"failed"})", true},
      {"null-provider", "running", "", "", "", "stop", R"({"provider_status":null,"status":"cancelled"})", true},
      {"provider-running", "running", "", "", "", "provider_stop", R"({"provider_status":"running","status":"completed"})", false},
      {"not-terminal", "running", "", "", "", "stop", R"({"status":"needs_user_action"})", false},
      {"other-run", "running", "", "", "someone-else", "stop", R"({"status":"failed"})", false},
      {"other-type", "running", "", "", "", "message", R"({"status":"failed"})", false},
      {"bad-json", "running", "", "", "", "stop", "not json", false},
      {"has-terminal", "running", ", terminal_status", ", 'failed'", "", "stop", R"({"status":"failed"})", false},
      {"cleaned", "running", ", cleanup_completed", ", 1", "", "stop", R"({"status":"failed"})", false},
      {"server-final", "running", ", server_final_persisted", ", 1", "", "stop", R"({"status":"failed"})", false},
      {"needs-user", "needs_user_action", "", "", "", "stop", R"({"status":"failed"})", false},
      {"ledger-done", "completed", "", "", "", "stop", R"({"status":"completed"})", false},
  };
  std::string sql;
  // Counts down by one per row, so rows seeded later have older updates: provider gets 500, status
  // 499 and null-provider 498.
  int64_t updated = 500;
  for (const auto& row : rows) {
    sql += "INSERT INTO agent_run_ledger (run_id, assistant_node_id, status, phase, started_at, updated_at" +
           row.extra_columns + ") VALUES ('" + row.id + "', 'a-" + row.id + "', '" + row.status + "', 'p', 1, " +
           std::to_string(updated--) + row.extra_values + ");\n";
    // The event keeps the row's own assistant node even when its run differs, so 'other-run' shows
    // that events are matched by run id.
    sql += "INSERT INTO agent_run_events (run_id, assistant_node_id, seq, event_type, payload, timestamp) VALUES ('" +
           (row.event_run.empty() ? row.id : row.event_run) + "', 'a-" + row.id + "', 1, '" + row.event_type + "', '" +
           row.payload + "', 1);\n";
  }
  seed(sql);
  auto listed = read(db::reconcile::list_terminal_journal_recovery_candidates);
  ASSERT_TRUE(listed) << listed.error();
  std::vector<std::string> ids;
  for (const auto& row : *listed) ids.push_back(row.run_id);
  // Oldest update first, which is the reverse of the seeding order.
  EXPECT_EQ(ids, (std::vector<std::string>{"null-provider", "status", "provider"}));
}

TEST_F(JournalRecovery, LaunchRequestIsAcceptedOnlyOnceItsRunExists) {
  // 'with-run' starts out failed, with a reason and a lease, to show that acceptance clears them;
  // its run r1 is in the ledger, while r2 is not.
  seed(R"sql(
INSERT INTO agent_launch_requests (request_id, workspace_id, user_node_id, assistant_node_id, run_id, status,
  request_json, failure_reason, lease_owner, lease_expires_at, created_at, updated_at) VALUES
  ('with-run', 'w', 'u', 'a1', 'r1', 'failed', '{}', 'boom', 'me', 99, 1, 2),
  ('without-run', 'w', 'u', 'a2', 'r2', 'starting', '{}', NULL, 'me', 99, 1, 2);
INSERT INTO agent_run_ledger (run_id, assistant_node_id, status, phase, started_at, updated_at)
VALUES ('r1', 'a1', 'running', 'running', 1, 2);
)sql");
  // A request whose run is absent, and a request id that does not exist, both succeed without
  // changing a row.
  for (const char* id : {"with-run", "without-run", "no-such-request"}) ASSERT_TRUE(write(db::reconcile::reconcile_agent_launch_request_accepted, id));
  // The query helper prints NULL as "-". The untouched request keeps its lease and its old update
  // time of 2.
  EXPECT_EQ(query("SELECT request_id, status, failure_reason, lease_owner, lease_expires_at, updated_at "
                  "FROM agent_launch_requests ORDER BY request_id"),
            "with-run|accepted|-|-|-|1700000000\nwithout-run|starting|-|me|99|2\n");
}

}  // namespace
