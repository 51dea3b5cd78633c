// Start-up reconciliation of the run ledger on seeded stores: each statement, each reason text,
// the failed nodes it writes, and the provider-thread resume selection.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "reconcile_fixture.h"

namespace {

using reconcile_test::ledger_insert;

// Each test seeds ledger rows, runs a reconciliation step through the write helper and reads the
// tables back. ledger_insert gives each row a start of 100 and an update of 200, so an updated_at
// of 200 afterwards means the row was left alone and 1700000000 means it was changed.
class ReconcileRuns : public reconcile_test::StoreFixture {};

TEST_F(ReconcileRuns, EmptyLedgerChangesNothing) {
  auto count = write(db::reconcile::reconcile_agent_runs_on_startup);
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ(*count, 0u);
  EXPECT_EQ(query("SELECT count(*) FROM local_nodes"), "0\n");
}

TEST_F(ReconcileRuns, ServerFinalRunsTakeTheirTerminalStatus) {
  // r1 and r3 are still in progress although the server holds their final state, so they take
  // their terminal_status. Cleanup decides the phase: r1 has it done and becomes 'cleaned', r3
  // does not and becomes 'terminal'. r2 waits for the user and keeps that status even with a
  // terminal_status stored.
  seed(ledger_insert("run_id, assistant_node_id, status, phase, server_final_persisted, terminal_status, cleanup_completed",
                     "'r1', 'a1', 'running', 'running', 1, 'completed', 1") +
       ledger_insert("run_id, assistant_node_id, status, phase, server_final_persisted, terminal_status",
                     "'r2', 'a2', 'needs_user_action', 'needs_user_action', 1, 'failed'") +
       ledger_insert("run_id, assistant_node_id, status, phase, server_final_persisted, terminal_status",
                     "'r3', 'a3', 'finalizing', 'finalizing_stream', 1, 'failed'") +
       // Settled by an earlier start: it keeps the time of its last real change.
       ledger_insert("run_id, assistant_node_id, status, phase, server_final_persisted, terminal_status, cleanup_completed",
                     "'r4', 'a4', 'completed', 'cleaned', 1, 'completed', 1"));
  auto count = write(db::reconcile::reconcile_agent_runs_on_startup);
  ASSERT_TRUE(count) << count.error();
  // Counts r1 and r3, the two rows whose update time moves to the clock's time.
  EXPECT_EQ(*count, 2u);
  EXPECT_EQ(query("SELECT run_id, status, phase, updated_at FROM agent_run_ledger ORDER BY run_id"),
            "r1|completed|cleaned|1700000000\n"
            "r2|needs_user_action|needs_user_action|200\n"
            "r3|failed|terminal|1700000000\n"
            "r4|completed|cleaned|200\n");
  // A second start has nothing left to change, so settled rows do not get a new update time at
  // each launch.
  auto quiet = write(db::reconcile::reconcile_agent_runs_on_startup);
  ASSERT_TRUE(quiet) << quiet.error();
  EXPECT_EQ(*quiet, 0u);
}

TEST_F(ReconcileRuns, InterruptedRunsAreSettledOrClassifiedWithTheirReasons) {
  // One run for each outcome. The in_flight event at the top names node a-queued, which means the
  // terminal update of run 'queued' is already on its way. The two workspaces differ in backup: a
  // finished run in 'local' can be settled on this device, one in 'cloud' still needs the server.
  seed(R"sql(
INSERT INTO local_workspaces (id, name, created_at, updated_at, local_updated_at, cloud_backup_enabled)
VALUES ('local', 'l', '1', '1', 1, 0), ('cloud', 'c', '1', '1', 1, 1);
INSERT INTO local_sync_events (id, entity_type, entity_id, event_type, payload_json, idempotency_key, status,
                               created_at, updated_at)
VALUES ('e', 'node', 'a-queued', 'node.update_terminal', '{}', 'k', 'in_flight', 1, 1);
)sql" + ledger_insert("run_id, assistant_node_id, workspace_id, status, phase, terminal_status, failure_reason, "
                       "needs_user_action_reason",
                       "'local-done', 'a-local-done', 'local', 'finalizing', 'finalizing_stream', 'completed', 'f', 'n'") +
       ledger_insert("run_id, assistant_node_id, workspace_id, status, phase, terminal_status, output_commit_sha",
                     "'cloud-done', 'a-cloud-done', 'cloud', 'finalizing', 'finalizing_stream', 'completed', 's1'") +
       ledger_insert("run_id, assistant_node_id, status, phase, output_commit_sha, failure_reason",
                     "'committed', 'a-committed', 'running', 'running', 's2', 'stored reason'") +
       ledger_insert("run_id, assistant_node_id, status, phase, output_commit_sha",
                     "'queued', 'a-queued', 'running', 'running', 's3'") +
       ledger_insert("run_id, assistant_node_id, status, phase, worktree_path",
                     "'live-tree', 'a-live-tree', 'running', 'running', '/w/t'") +
       ledger_insert("run_id, assistant_node_id, status, phase", "'live', 'a-live', 'streaming', 'streaming'") +
       ledger_insert("run_id, assistant_node_id, status, phase",
                     "'was-ff', 'a-was-ff', 'failed_finalization', 'failed_finalization'") +
       ledger_insert("run_id, assistant_node_id, status, phase",
                     "'resumed', 'a-resumed', 'running', 'resuming_provider_thread'") +
       ledger_insert("run_id, assistant_node_id, status, phase", "'failed', 'a-failed', 'failed', 'terminal'"));

  auto count = write(db::reconcile::reconcile_agent_runs_on_startup);
  ASSERT_TRUE(count) << count.error();
  // local-done, cloud-done, committed, live-tree, live and was-ff. The node written for cloud-done
  // is not part of the count.
  EXPECT_EQ(*count, 6u);
  // This text only fills a gap: 'committed' already has a failure reason and keeps it, while
  // cloud-done has none and gets this one.
  const std::string ff_reason = "App restarted after native git finalization but before durable server finalization.";
  const std::string ff_action =
      "Generated commit exists locally, but server finalization was not durably persisted. Retry finalization before "
      "cleanup.";
  // Used for runs that were interrupted with no commit to finalize. The action text beside it
  // depends on worktree_path: live-tree has one and is told that the tree is preserved, live and
  // was-ff get the plain text.
  const std::string nua_reason = "App restarted before the native run reached a terminal state.";
  const std::string nua_tree =
      "App restarted before this run reached a terminal state. The agent worktree is preserved for inspection; "
      "automatic process reattach is not available.";
  const std::string nua_plain =
      "App restarted before this run reached a terminal state; automatic process reattach is not available.";
  // local-done is marked as server final although no server took part, and both of its old reasons
  // are cleared. 'queued' stays running in spite of its commit, because its event will finish it.
  // 'was-ff' has no commit to retry with, so it moves on from failed_finalization to
  // needs_user_action.
  EXPECT_EQ(query("SELECT run_id, status, phase, server_final_persisted, failure_reason, needs_user_action_reason, "
                  "updated_at FROM agent_run_ledger ORDER BY run_id"),
            "cloud-done|failed_finalization|failed_finalization|0|" + ff_reason + "|" + ff_action + "|1700000000\n" +
                "committed|failed_finalization|failed_finalization|0|stored reason|" + ff_action + "|1700000000\n" +
                "failed|failed|terminal|0|-|-|200\n" +
                "live|needs_user_action|needs_user_action|0|" + nua_reason + "|" + nua_plain + "|1700000000\n" +
                "live-tree|needs_user_action|needs_user_action|0|" + nua_reason + "|" + nua_tree + "|1700000000\n" +
                "local-done|completed|terminal|1|-|-|1700000000\n" +
                "queued|running|running|0|-|-|200\n" +
                // Resumed through its provider thread earlier in this start: left to the resume.
                "resumed|running|resuming_provider_thread|0|-|-|200\n" +
                "was-ff|needs_user_action|needs_user_action|0|" + nua_reason + "|" + nua_plain + "|1700000000\n");
  // The cloud workspace's runs get failed nodes; runs without a workspace get none.
  EXPECT_EQ(query("SELECT id, status FROM local_nodes ORDER BY id"), "a-cloud-done|failed\n");
}

TEST_F(ReconcileRuns, RunsNeedingAttentionGetFailedNodesThatKeepTheirContent) {
  // The runs already need attention, so only their nodes are of interest. 'new' and 'bare' have no
  // node yet, 'kept' has one with a partial answer, 'gone' has a deleted one, and 'nowhere' has no
  // workspace to put a node in.
  seed(ledger_insert("run_id, assistant_node_id, user_node_id, workspace_id, status, phase, failure_reason, "
                     "needs_user_action_reason",
                     "'new', 'a-new', 'u-new', 'w', 'needs_user_action', 'needs_user_action', 'F', 'N'") +
       ledger_insert("run_id, assistant_node_id, workspace_id, status, phase, output_commit_sha, failure_reason",
                     "'kept', 'a-kept', 'w', 'failed_finalization', 'failed_finalization', 'sha', 'F2'") +
       ledger_insert("run_id, assistant_node_id, workspace_id, status, phase",
                     "'bare', 'a-bare', 'w', 'needs_user_action', 'needs_user_action'") +
       ledger_insert("run_id, assistant_node_id, workspace_id, status, phase",
                     "'gone', 'a-gone', 'w', 'needs_user_action', 'needs_user_action'") +
       ledger_insert("run_id, assistant_node_id, status, phase", "'nowhere', 'a-nowhere', 'needs_user_action', 'x'") +
       R"sql(
INSERT INTO local_nodes (id, workspace_id, parent_id, role, content, status, execution_data_json, payload_json,
                         created_at, updated_at, deleted_at, local_updated_at) VALUES
  ('a-kept', 'w', 'u-kept', 'assistant', 'partial answer', 'streaming',
   '{"timeline":[{"type":"tool_use","toolName":"bash"}]}',
   '{"content":"partial answer","custom":1,"execution_data":{"timeline":[{"type":"tool_use","toolName":"bash"}]},"status":"streaming"}',
   'C', 'U', NULL, 5),
  ('a-gone', 'w', NULL, 'assistant', 'old', 'running', NULL, '{"content":"old"}', 'C', 'U', 'D', 5);
)sql");
  // Kept in a variable so that the same columns can be read after both starts and compared as
  // text. The last column checks that the payload's execution_data is the same as the separate
  // column.
  const std::string node_columns =
      "SELECT id, parent_id, role, content, status, created_at, updated_at, deleted_at, local_updated_at, "
      "json_extract(execution_data_json, '$.last_terminal_status'), "
      "json_extract(execution_data_json, '$.meta.native_recovery_status'), "
      "json_extract(execution_data_json, '$.meta.native_recovery_phase'), "
      "json_extract(execution_data_json, '$.meta.provider_error_message'), "
      "json_extract(execution_data_json, '$.meta.needs_user_action_reason'), "
      "json_extract(execution_data_json, '$.meta.failure_reason'), "
      "json_extract(payload_json, '$.status'), json_extract(payload_json, '$.content'), "
      "json_extract(payload_json, '$.execution_data') = execution_data_json FROM local_nodes ORDER BY id";

  auto count = write(db::reconcile::reconcile_agent_runs_on_startup);
  ASSERT_TRUE(count) << count.error();
  // The failed nodes written here are not counted, and the ledger rows themselves do not change.
  EXPECT_EQ(*count, 0u);
  const std::string after_first = query(node_columns);
  // Node times come from the ledger and not from the clock: a start of 100 reads as 00:01:40 and
  // an update of 200 as 00:03:20. provider_error_message takes the user-action reason first (N for
  // a-new), then the failure reason (F2 for a-kept), then a fixed sentence (a-bare). a-kept holds
  // on to its content, parent and created_at. The deleted a-gone is neither changed nor brought
  // back, and a-nowhere gets no node.
  EXPECT_EQ(after_first,
            "a-bare|-|assistant||failed|1970-01-01 00:01:40|1970-01-01 00:03:20|-|200|failed|needs_user_action|"
            "needs_user_action|Native agent run requires attention.|-|-|failed||1\n"
            "a-gone|-|assistant|old|running|C|U|D|5|-|-|-|-|-|-|-|old|-\n"
            "a-kept|u-kept|assistant|partial answer|failed|C|1970-01-01 00:03:20|-|200|failed|failed_finalization|"
            "failed_finalization|F2|-|F2|failed|partial answer|1\n"
            "a-new|u-new|assistant||failed|1970-01-01 00:01:40|1970-01-01 00:03:20|-|200|failed|needs_user_action|"
            "needs_user_action|N|N|F|failed||1\n");
  // An existing node keeps the rest of its payload, its timeline among it.
  EXPECT_EQ(query("SELECT json_extract(payload_json, '$.custom'), json_extract(payload_json, "
                  "'$.execution_data.timeline[0].toolName'), json_extract(payload_json, '$.workspaceId'), "
                  "json_extract(payload_json, '$.parentId'), json_extract(payload_json, '$.createdAt') "
                  "FROM local_nodes WHERE id IN ('a-kept', 'a-new') ORDER BY id"),
            "1|bash|-|-|-\n-|-|w|u-new|1970-01-01 00:01:40\n");

  // Every start writes the same again.
  ASSERT_TRUE(write(db::reconcile::reconcile_agent_runs_on_startup));
  // Identical text is possible because the values written depend on the ledger row alone; a time
  // taken from the clock would make each start look like a new edit.
  EXPECT_EQ(query(node_columns), after_first);
}

TEST_F(ReconcileRuns, CompletedRunsOfLocalWorkspacesGetTheirNodesBack) {
  // Holds the recovery keys that a failed node carries plus one unrelated key, 'other'. Restoring
  // a node must remove the first and keep the second.
  const std::string failed_execution =
      R"({"last_terminal_status":"failed","meta":{"native_recovery_status":"needs_user_action","native_recovery_phase":"p","provider_error_message":"m","needs_user_action_reason":"r","failure_reason":"f","other":"keep"}})";
  // cloud_backup_enabled is left to its column default, and the runs below are handled as those of
  // a workspace without backup.
  std::string sql =
      "INSERT INTO local_workspaces (id, name, created_at, updated_at, local_updated_at) VALUES ('w', 'w', '1', '1', 1);\n";
  // The ids name where the node's text should come from: a stop event, a message event, nowhere,
  // or the node itself. 'no-payload' has a NULL payload, which forces it to be rebuilt.
  for (const std::string id : {"journal", "messages", "nothing", "own", "no-payload"}) {
    sql += ledger_insert("run_id, assistant_node_id, workspace_id, status, phase, terminal_status, output_commit_sha",
                         "'r-" + id + "', '" + id + "', 'w', 'completed', 'terminal', 'completed', 'lsha'");
    // Only 'own' starts with content; the other nodes are empty, so text found in the journal has
    // somewhere to go.
    sql += "INSERT INTO local_nodes (id, workspace_id, parent_id, role, content, status, execution_data_json, "
           "payload_json, created_at, updated_at, local_updated_at) VALUES ('" + id + "', 'w', 'u', 'assistant', " +
           (id == "own" ? "'own text'" : "''") + ", 'failed', '" + failed_execution + "', " +
           (id == "no-payload" ? std::string("NULL") : "'{\"execution_data\":" + failed_execution + ",\"x\":1}'") +
           ", 'C', 'U', 5);\n";
  }
  // Prefixes the node id with 'r-' to match the run ids seeded above. The payload is placed
  // between single quotes and so must not contain one.
  auto event = [](const std::string& node, int seq, const std::string& type, const std::string& payload) {
    return "INSERT INTO agent_run_events (run_id, assistant_node_id, seq, event_type, payload, timestamp) VALUES ('r-" +
           node + "', '" + node + "', " + std::to_string(seq) + ", '" + type + "', '" + payload + "', 1);\n";
  };
  // The newest stop event with a non-empty final_content wins. Sequence 3 is newer but empty, so
  // it is skipped, and 2 beats 1. The message at sequence 4 is not used while a stop event has
  // text.
  sql += event("journal", 1, "stop", R"({"final_content":"older"})") +
         event("journal", 2, "provider_stop", R"({"final_content":"newest"})") +
         event("journal", 3, "stop", R"({"final_content":""})") + event("journal", 4, "message", R"({"content":"m"})");
  // With no usable stop event, the latest non-empty message is taken. Sequence 4 is not JSON and
  // must be passed over without an error, 3 is empty, and so 2 supplies "second";
  // message_completed counts as a message.
  sql += event("messages", 1, "message", R"({"content":"first"})") +
         event("messages", 2, "message_completed", R"({"content":"second"})") +
         event("messages", 3, "message", R"({"content":""})") + event("messages", 4, "stop", "not json");
  // The journal has text for this node too, but content that is already there is not overwritten.
  sql += event("own", 1, "stop", R"({"final_content":"journal text"})");
  seed(sql);

  auto count = write(db::reconcile::reconcile_agent_runs_on_startup);
  ASSERT_TRUE(count) << count.error();
  // The ledger rows are counted although they were seeded as completed and terminal.
  EXPECT_EQ(*count, 10u);  // five nodes restored, five ledger rows settled
  // 'nothing' is completed with empty content, so missing text does not hold back the status. The
  // commit appears in the column and in the payload under both spellings, and the times are the
  // ledger's 200, not the clock's. For 'no-payload' the rebuilt payload has no meta, which is why
  // that field prints "-", while the column still keeps 'other'.
  EXPECT_EQ(query("SELECT id, status, content, output_commit_sha, updated_at, local_updated_at, "
                  "json_extract(execution_data_json, '$.last_terminal_status'), "
                  "json_extract(execution_data_json, '$.meta'), "
                  "json_extract(payload_json, '$.status'), json_extract(payload_json, '$.content'), "
                  "json_extract(payload_json, '$.execution_data.last_terminal_status'), "
                  "json_extract(payload_json, '$.execution_data.meta'), "
                  "json_extract(payload_json, '$.output_commit_sha'), json_extract(payload_json, '$.outputCommitSha'), "
                  "json_extract(payload_json, '$.updatedAt'), json_extract(payload_json, '$.x') "
                  "FROM local_nodes ORDER BY id"),
            "journal|completed|newest|lsha|1970-01-01 00:03:20|200|completed|{\"other\":\"keep\"}|completed|newest|"
            "completed|{\"other\":\"keep\"}|lsha|lsha|1970-01-01 00:03:20|1\n"
            "messages|completed|second|lsha|1970-01-01 00:03:20|200|completed|{\"other\":\"keep\"}|completed|second|"
            "completed|{\"other\":\"keep\"}|lsha|lsha|1970-01-01 00:03:20|1\n"
            "no-payload|completed||lsha|1970-01-01 00:03:20|200|completed|{\"other\":\"keep\"}|completed||completed|-|"
            "lsha|lsha|1970-01-01 00:03:20|-\n"
            "nothing|completed||lsha|1970-01-01 00:03:20|200|completed|{\"other\":\"keep\"}|completed||completed|"
            "{\"other\":\"keep\"}|lsha|lsha|1970-01-01 00:03:20|1\n"
            "own|completed|own text|lsha|1970-01-01 00:03:20|200|completed|{\"other\":\"keep\"}|completed|own text|"
            "completed|{\"other\":\"keep\"}|lsha|lsha|1970-01-01 00:03:20|1\n");
  // A payload rebuilt from the columns carries the node's identity.
  EXPECT_EQ(query("SELECT json_extract(payload_json, '$.id'), json_extract(payload_json, '$.role'), "
                  "json_extract(payload_json, '$.workspaceId'), json_extract(payload_json, '$.parentId') "
                  "FROM local_nodes WHERE id = 'no-payload'"),
            "no-payload|assistant|w|u\n");
}

TEST_F(ReconcileRuns, ResumeCandidatesAreInterruptedRunsWithEverythingAResumeNeeds) {
  // The opening of the text that reconciliation writes for interrupted runs. Resume selection
  // reads that text to tell an app restart from other causes, so changing the wording in one place
  // affects the other.
  const std::string restart = "App restarted before this run reached a terminal state; automatic process reattach";
  // agent_type, login, repo, tree and reason are placed in the SQL unquoted, so each is NULL or
  // carries its own quotes. The two extra fields start with a comma when they are not empty.
  struct Row {
    std::string id, status, agent_type, login, repo, tree, reason, extra_columns, extra_values;
    bool candidate;
  };
  // ok-codex is the pattern, and the refused rows depart from it by a missing or unsuitable value
  // or by a sign that the run already ended. needs_user_action is accepted only with a restart
  // reason: ok-claude has one, other-cause does not. ok-lowercase shows that letter case does not
  // matter and that the part about process reattach is not required.
  const Row rows[] = {
      {"ok-codex", "running", "'codex'", "'p'", "'/r'", "'/t'", "NULL", "", "", true},
      {"ok-claude", "needs_user_action", "'claude'", "'p'", "'/r'", "'/t'", "'" + restart + "'", "", "", true},
      {"ok-lowercase", "needs_user_action", "'opencode'", "'p'", "'/r'", "'/t'", "'app RESTARTED before this run reached a terminal state'", "", "", true},
      {"bash", "running", "'bash'", "'p'", "'/r'", "'/t'", "NULL", "", "", false},
      {"no-agent", "running", "NULL", "'p'", "'/r'", "'/t'", "NULL", "", "", false},
      {"no-login", "running", "'codex'", "NULL", "'/r'", "'/t'", "NULL", "", "", false},
      {"no-repo", "running", "'codex'", "'p'", "NULL", "'/t'", "NULL", "", "", false},
      {"no-tree", "running", "'codex'", "'p'", "'/r'", "NULL", "NULL", "", "", false},
      {"other-cause", "needs_user_action", "'codex'", "'p'", "'/r'", "'/t'", "'Provider asked for input'", "", "", false},
      {"terminal", "failed_finalization", "'codex'", "'p'", "'/r'", "'/t'", "NULL", "", "", false},
      {"committed", "running", "'codex'", "'p'", "'/r'", "'/t'", "NULL", ", output_commit_sha", ", 's'", false},
      {"has-terminal", "running", "'codex'", "'p'", "'/r'", "'/t'", "NULL", ", terminal_status", ", 'failed'", false},
      {"cleaned", "running", "'codex'", "'p'", "'/r'", "'/t'", "NULL", ", cleanup_completed", ", 1", false},
      {"server-final", "running", "'codex'", "'p'", "'/r'", "'/t'", "NULL", ", server_final_persisted", ", 1", false},
  };
  std::string sql;
  // Falls by one per row, giving ok-codex 300, ok-claude 299 and ok-lowercase 298, so the expected
  // order is the reverse of the table.
  int64_t updated = 300;
  for (const auto& row : rows)
    sql += "INSERT INTO agent_run_ledger (run_id, assistant_node_id, status, phase, agent_type, login_profile_id, "
           "repo_path, worktree_path, needs_user_action_reason, started_at, updated_at" + row.extra_columns +
           ") VALUES ('" + row.id + "', 'a-" + row.id + "', '" + row.status + "', 'p', " + row.agent_type + ", " +
           row.login + ", " + row.repo + ", " + row.tree + ", " + row.reason + ", 1, " + std::to_string(updated--) +
           row.extra_values + ");\n";
  seed(sql);

  auto candidates = read(db::reconcile::list_startup_resume_candidates);
  ASSERT_TRUE(candidates) << candidates.error();
  std::vector<std::string> ids;
  for (const auto& row : *candidates) ids.push_back(row.run_id);
  // Oldest update first.
  EXPECT_EQ(ids, (std::vector<std::string>{"ok-lowercase", "ok-claude", "ok-codex"}));
  // Index 2 is ok-codex, the newest of the three. The login profile and worktree are checked
  // because a resume needs them from the returned row.
  EXPECT_EQ((*candidates)[2].login_profile_id, "p");
  EXPECT_EQ((*candidates)[2].worktree_path, "/t");
}

TEST_F(ReconcileRuns, MarkResumingClearsTheProcessAndReasons) {
  // Seeds a process id and both reasons, so that NULL in all three afterwards shows they were
  // cleared and not simply absent.
  seed("INSERT INTO agent_run_ledger (run_id, assistant_node_id, status, phase, pid, failure_reason, "
       "needs_user_action_reason, started_at, updated_at) VALUES ('r', 'a', 'needs_user_action', 'needs_user_action', "
       "42, 'f', 'n', 1, 2);");
  ASSERT_TRUE(write(db::reconcile::mark_agent_run_startup_resuming, "a"));
  // An unknown node is not an error; the write succeeds and changes nothing.
  ASSERT_TRUE(write(db::reconcile::mark_agent_run_startup_resuming, "no-such-node"));
  EXPECT_EQ(query("SELECT status, phase, pid, failure_reason, needs_user_action_reason, updated_at FROM agent_run_ledger"),
            "running|resuming_provider_thread|-|-|-|1700000000\n");
  // The reconciliation that follows the resume leaves the run to it.
  ASSERT_TRUE(write(db::reconcile::reconcile_agent_runs_on_startup));
  // Without the special phase, a running row would be classed as interrupted and sent back to
  // needs_user_action by this second step.
  EXPECT_EQ(query("SELECT status, phase FROM agent_run_ledger"), "running|resuming_provider_thread\n");
}

TEST_F(ReconcileRuns, AnExceptionInsideAWriteRollsItBackAndEveryOperationStillWorks) {
  seed(ledger_insert("run_id, assistant_node_id, status, phase", "'r', 'a', 'running', 'running'"));
  // The update runs before the throw, so finding the row still running afterwards proves a
  // rollback and not merely a write that never started.
  auto thrown = store->write([](db::Tx& tx) -> Status {
    TRY(tx.conn().exec("UPDATE agent_run_ledger SET status = 'completed'"));
    throw std::runtime_error("boom");
  });
  // The exception does not leave store->write; it comes back as a failed result with its text
  // behind a fixed prefix.
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error(), "Store transaction failed: boom");
  EXPECT_EQ(query("SELECT status FROM agent_run_ledger"), "running\n");

  // Takes any result type, since the operations return different ones, and turns it into text so
  // that a failing call shows its error in the test output.
  auto message = [](const auto& result) { return result ? std::string("succeeded") : result.error(); };
  // Run after the failed write, these calls show that the store still accepts reads and writes.
  // Node "n" and launch request "r" do not exist, so those calls also check that a missing row
  // counts as success.
  const std::vector<std::function<std::string()>> calls = {
      [&] { return message(write(db::reconcile::reconcile_agent_runs_on_startup)); },
      [&] { return message(read(db::reconcile::list_startup_resume_candidates)); },
      [&] { return message(write(db::reconcile::mark_agent_run_startup_resuming, "a")); },
      [&] { return message(write(db::reconcile::reconcile_stale_prelaunch_local_nodes, 60, "startup")); },
      [&] { return message(read(db::reconcile::list_terminal_journal_recovery_candidates)); },
      [&] { return message(write(db::reconcile::reconcile_agent_launch_request_accepted, "r")); },
      [&] { return message(write(db::reconcile::repair_legacy_local_node_timelines, 100)); },
      [&] { return message(write(db::reconcile::update_local_node_runtime_activity, "n", "t", "stop", std::nullopt)); },
  };
  for (const auto& call : calls) EXPECT_EQ(call(), "succeeded");
}

}  // namespace

namespace {

// A resumed run is "running" again when reconciliation runs: a node with a live child is spared.
TEST_F(ReconcileRuns, RunsWithALiveChildAreSpared) {
  // The two runs are alike in status, phase and workspace, so the different outcome can only come
  // from the list passed below.
  seed(reconcile_test::ledger_insert("run_id, assistant_node_id, status, phase, workspace_id",
                                     "'live', 'a-live', 'running', 'running', 'ws'") +
       reconcile_test::ledger_insert("run_id, assistant_node_id, status, phase, workspace_id",
                                     "'gone', 'a-gone', 'running', 'running', 'ws'"));
  auto count = write([](db::Tx& tx) {
    // The list holds assistant node ids, not run ids: 'a-live' spares the run called 'live'.
    return db::reconcile::reconcile_agent_runs_on_startup_sparing(tx, {"a-live"});
  });
  ASSERT_TRUE(count) << count.error();
  // Only 'gone' is reclassified.
  EXPECT_EQ(*count, 1u);
  EXPECT_EQ(query("SELECT assistant_node_id, status FROM agent_run_ledger ORDER BY run_id"),
            "a-gone|needs_user_action\na-live|running\n");
  // Sparing covers the node as well as the ledger row: a-live gets no failed node, which would
  // otherwise show a working run as ended.
  EXPECT_EQ(query("SELECT id FROM local_nodes"), "a-gone\n");
}

}  // namespace
