/*
 * Checks how a run enters the ledger and how its row reads back, by running the db::ledger
 * functions against the fixture's store. Admission is followed through the three places it writes:
 * the ledger row, event 1 of the run's journal, and the stamps in the node's JSON. The tests then
 * cover its other answers, a repeat and a refusal, and confirm by row counts and stored text that
 * these write nothing. The last three tests leave admission aside and cover the plain upsert, the
 * conversion of a row to JSON, and the list of repo paths. The clock moves only when a test
 * advances it, so times are compared exactly.
 */
#include <gtest/gtest.h>

#include "db/journal/journal.h"
#include "ledger_fixture.h"

using common::Json;
using common::OrderedJson;
using ledger_test::has_fields;

class LedgerAdmission : public ledger_test::LedgerFixture {};

TEST_F(LedgerAdmission, NewRunGetsRowFirstEventAndNodeStamps) {
  // The node holds its metadata twice: under execution_data in payload_json, and at the top level
  // of execution_data_json. Both copies start with "keep" so that the test can tell merging from
  // overwriting.
  add_node("n1", R"({"content":"hi","execution_data":{"meta":{"keep":1}}})", R"({"meta":{"keep":1}})");
  auto admitted = write(db::ledger::admit_agent_run, record("r1", "n1"), admission_payload("r1", "n1"));
  ASSERT_TRUE(admitted) << admitted.error();
  EXPECT_TRUE(std::holds_alternative<db::Admitted>(*admitted));

  EXPECT_TRUE(has_fields(row_json("n1"), {{"runId", "r1"}, {"userNodeId", "user-n1"}, {"status", "accepted"},
                                         {"phase", "accepted"}, {"lastSeq", 1}, {"startedAt", kStart},
                                         {"updatedAt", kStart}, {"terminalStatus", nullptr},
                                         {"cleanupCompleted", false}}));
  // The sequence argument is an exclusive lower bound, so 0 returns the journal from event 1
  // onwards.
  auto events = read(db::journal::list_agent_run_events_after, "r1", int64_t{0});
  ASSERT_TRUE(events) << events.error();
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ(db::to_json(events->front()),
            (OrderedJson{{"runId", "r1"}, {"assistantNodeId", "n1"}, {"seq", 1}, {"eventType", "agent:lifecycle"},
                         {"status", "accepted"}, {"phase", "accepted"},
                         {"payload", admission_payload("r1", "n1")}, {"timestamp", kStart}}));

  // Both copies must gain the same three stamps beside the existing key. The stamp time keeps the
  // clock's milliseconds (.123), while the ledger row and the event hold whole seconds.
  Json meta = {{"keep", 1}, {"prelaunch_run_id", "r1"}, {"prelaunch_stage", "native_run_admitted"},
               {"prelaunch_stage_at", "2023-11-14T22:13:20.123Z"}};
  EXPECT_EQ(Json::parse(*text("SELECT payload_json FROM local_nodes WHERE id = 'n1'")),
            (Json{{"content", "hi"}, {"execution_data", {{"meta", meta}}}}));
  EXPECT_EQ(Json::parse(*text("SELECT execution_data_json FROM local_nodes WHERE id = 'n1'")), (Json{{"meta", meta}}));
}

TEST_F(LedgerAdmission, RepeatAnswersTheStoredRowAndWritesNothing) {
  add_node("n1", "{}");
  admit("r1", "n1");
  // Moves the stored row on from what admission wrote, so the repeat below can only pass by
  // answering from the row and not from the record it is given.
  auto progressed = record("r1", "n1", db::RunStatus::running, db::RunPhase::running);
  progressed.pid = 4242;
  progressed.worktree_path = "/wt/r1";
  progressed.branch_name = "agent/r1";
  ASSERT_TRUE(write(db::ledger::upsert_agent_run_ledger, progressed));
  std::string stamp_before = *text("SELECT payload_json FROM local_nodes WHERE id = 'n1'");

  // With the clock moved on, a second stamping would change prelaunch_stage_at from 20.123 to
  // 25.123 seconds, and the text comparison at the end would catch it.
  clock->advance_millis(5000);
  auto again = write(db::ledger::admit_agent_run, record("r1", "n1"), admission_payload("r1", "n1"));
  ASSERT_TRUE(again) << again.error();
  // The inner dereference unwraps the result and get_if then needs the address of the variant. It
  // gives null if the run was admitted afresh, hence the assertion before the fields are read.
  auto* answer = std::get_if<db::AlreadyAdmitted>(&*again);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->pid, 4242);
  EXPECT_EQ(answer->status, "running");
  EXPECT_EQ(answer->worktree_path, "/wt/r1");
  EXPECT_EQ(answer->branch_name, "agent/r1");
  EXPECT_EQ(count("agent_run_ledger"), 1);
  EXPECT_EQ(count("agent_run_events"), 1);
  EXPECT_EQ(text("SELECT payload_json FROM local_nodes WHERE id = 'n1'"), stamp_before);
}

TEST_F(LedgerAdmission, ConflictsAreRefusedVerbatimAndChangeNothing) {
  add_node("a", "{}");
  add_node("b", "{}");
  add_node("gone", "{}", "{}", /*deleted=*/true);
  admit("r1", "a");
  // Finishing the run does not free its node: run r2 is still refused for node a below, and the
  // message quotes the status set here.
  ASSERT_TRUE(write(db::ledger::mark_agent_run_finalized, "a", db::RunStatus::completed, false, std::nullopt));

  struct Case {
    const char* run;
    const char* node;
    const char* message;
  };
  // The cases are a known run asked for on a second node, a new run on a node that already has
  // one, and a new run on a deleted node.
  Case cases[] = {
      {"r1", "b", "Agent run r1 already belongs to assistant node a; refusing to reuse it for b."},
      {"r2", "a", "Assistant node a already belongs to run r1 (status: completed); refusing to start conflicting run r2."},
      // A deleted node: its run could never be stopped.
      {"r4", "gone", "Agent node gone was not found."},
  };
  for (const auto& c : cases) {
    auto refused = write(db::ledger::admit_agent_run, record(c.run, c.node), admission_payload(c.run, c.node));
    ASSERT_FALSE(refused) << c.run << "/" << c.node;
    EXPECT_EQ(refused.error(), c.message);
  }
  // The one row and one event are those of r1's admission; finalizing it changed the row but added
  // no event.
  EXPECT_EQ(count("agent_run_ledger"), 1);
  EXPECT_EQ(count("agent_run_events"), 1);
  EXPECT_EQ(text("SELECT payload_json FROM local_nodes WHERE id = 'b'"), "{}");
  EXPECT_EQ(text("SELECT payload_json FROM local_nodes WHERE id = 'gone'"), "{}");
  // The refusals left no transaction open: a further admission goes through.
  admit("r3", "b");
}

TEST_F(LedgerAdmission, StampsStartFromTheNodesJsonWhenValid) {
  // The run id "r" is a placeholder. The loop puts in the real id of each case before comparing.
  const Json stamps = {{"prelaunch_run_id", "r"}, {"prelaunch_stage", "native_run_admitted"},
                       {"prelaunch_stage_at", "2023-11-14T22:13:20.123Z"}};
  struct Case {
    const char* name;
    std::optional<std::string> payload;
    Json expected;
  };
  // A payload that is missing or cannot be parsed is treated as an empty object, and the path down
  // to meta is created in it. In the last case meta is an array, which cannot take named stamps,
  // so it stays [1] and admission still succeeds.
  Case cases[] = {
      {"NULL payload", std::nullopt, Json{{"execution_data", {{"meta", stamps}}}}},
      {"invalid payload", "{not json", Json{{"execution_data", {{"meta", stamps}}}}},
      {"empty payload", "", Json{{"execution_data", {{"meta", stamps}}}}},
      {"non-object on the path keeps its value", R"({"execution_data":{"meta":[1]}})",
       Json{{"execution_data", {{"meta", {1}}}}}},
  };
  int i = 0;
  for (const auto& c : cases) {
    // The declarators are evaluated left to right, so both names use the same number before it
    // goes up: n0 with r0, then n1 with r1.
    std::string node = "n" + std::to_string(i), run = "r" + std::to_string(i++);
    add_node(node, c.payload, std::nullopt);
    admit(run, node);
    auto stored = text("SELECT payload_json FROM local_nodes WHERE id = ?1", node);
    Json expected = c.expected;
    // The array case has to be skipped, because indexing a JSON array by a text key throws.
    if (expected["execution_data"]["meta"].is_object()) expected["execution_data"]["meta"]["prelaunch_run_id"] = run;
    EXPECT_EQ(Json::parse(*stored), expected) << c.name;
  }
  // A node that does not exist does not stop admission.
  admit("r-missing", "missing");
  // A node with no row at all is admitted and gets event 1, unlike the deleted node above, which
  // is refused.
  EXPECT_EQ(row_json("missing")["lastSeq"], 1);
}

TEST_F(LedgerAdmission, UpsertInsertsThenMergesOnlyGivenFields) {
  auto first = record("r1", "n1", db::RunStatus::preparing_worktree, db::RunPhase::preparing_worktree);
  first.worktree_path = "/wt";
  first.login_profile_id = "p1";
  ASSERT_TRUE(write(db::ledger::upsert_agent_run_ledger, first));
  // lastSeq is 0 and not 1 because an upsert, unlike admission, writes no journal event.
  EXPECT_TRUE(has_fields(row_json("n1"), {{"lastSeq", 0}, {"startedAt", kStart}, {"updatedAt", kStart},
                                         {"worktreePath", "/wt"}, {"status", "preparing_worktree"}}));
  // Sets columns that the second upsert does not mention, so a reset to their defaults would show.
  exec("UPDATE agent_run_ledger SET last_seq = 7, failure_reason = 'f', cleanup_attempt_count = 2");

  clock->advance_millis(10'000);
  // Built by hand and not with record(), which would fill in the user node, workspace, repo and
  // agent type and so hide whether absent fields keep their stored values.
  db::AgentRunLedgerUpsert later;
  later.run_id = "r1";
  later.assistant_node_id = "n1";
  later.status = db::RunStatus::spawning;
  later.phase = db::RunPhase::spawning;
  later.pid = 99;
  later.branch_name = "";  // a present empty text still replaces
  ASSERT_TRUE(write(db::ledger::upsert_agent_run_ledger, later));
  // Given fields are replaced and the others survive from the first upsert or the direct update.
  // startedAt stays at the first insert, while updatedAt moves by the 10,000 ms, that is 10
  // seconds.
  EXPECT_TRUE(has_fields(row_json("n1"),
                         {{"status", "spawning"}, {"phase", "spawning"}, {"pid", 99}, {"branchName", ""},
                          {"worktreePath", "/wt"}, {"userNodeId", "user-n1"}, {"loginProfileId", "p1"},
                          {"agentType", "codex"}, {"lastSeq", 7}, {"failureReason", "f"},
                          {"cleanupAttemptCount", 2}, {"startedAt", kStart}, {"updatedAt", kStart + 10}}));

  // The upsert does not check for conflicts as admission does, so a second run on the same node
  // comes back as SQLite's own constraint message.
  auto clash = write(db::ledger::upsert_agent_run_ledger, record("r2", "n1"));
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error(), "UNIQUE constraint failed: agent_run_ledger.assistant_node_id");
}

TEST_F(LedgerAdmission, RowReadsAsRecordWithNullsAndFlags) {
  EXPECT_EQ(row_json("nobody"), OrderedJson(nullptr));
  // Only the columns named here are given. The 5 shows that a flag reads as true for a value other
  // than 1.
  exec("INSERT INTO agent_run_ledger (run_id, assistant_node_id, status, phase, started_at, updated_at, "
       "server_final_persisted, cleanup_completed) VALUES ('r', 'n', 's', 'p', 1, 2, 5, 0)");
  OrderedJson row = row_json("n");
  // The keys are compared as a list, so this fixes their order as well as their names. A new or
  // moved field in the record must be changed here too.
  std::vector<std::string> keys;
  for (const auto& [key, value] : row.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "runId", "userNodeId", "assistantNodeId", "workspaceId", "repoPath", "worktreePath",
                      "branchName", "parentCommit", "pid", "agentType", "status", "phase", "lastSeq", "startedAt",
                      "updatedAt", "terminalStatus", "finalizeAttemptCount", "cleanupAttemptCount",
                      "serverStartPersisted", "serverFinalPersisted", "outputCommitSha", "failureReason",
                      "needsUserActionReason", "cleanupCompleted", "loginProfileId"}));
  EXPECT_TRUE(has_fields(row, {{"pid", nullptr}, {"userNodeId", nullptr}, {"serverStartPersisted", false},
                               {"serverFinalPersisted", true}, {"cleanupCompleted", false}}));

  // SQLite keeps text that is not a number as text even in an integer column, so the bad value is
  // stored and the failure comes only on reading. Index 8 counts from zero: pid is the ninth field
  // in the list above.
  exec("UPDATE agent_run_ledger SET pid = 'abc'");
  auto bad = read(db::ledger::get_agent_run_ledger_by_assistant, "n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Invalid column type Text at index: 8, name: pid");
}

TEST_F(LedgerAdmission, RepoPathsAreDistinctAndNonEmpty) {
  auto paths = read(db::ledger::list_agent_run_repo_paths);
  ASSERT_TRUE(paths);
  EXPECT_TRUE(paths->empty());
  // Two runs share "/one", and the empty and NULL paths must both be dropped, so five runs give
  // two paths.
  const std::pair<const char*, std::optional<std::string>> runs[] = {
      {"a", "/one"}, {"b", "/one"}, {"c", ""}, {"d", std::nullopt}, {"e", "/two"}};
  for (const auto& [id, repo] : runs) {
    // The id serves as run and node alike, since each node can have only one ledger row.
    auto r = record(id, id);
    r.repo_path = repo;
    ASSERT_TRUE(write(db::ledger::upsert_agent_run_ledger, r));
  }
  paths = read(db::ledger::list_agent_run_repo_paths);
  ASSERT_TRUE(paths);
  // Sorted here so that the test does not depend on the order in which the query returns the
  // paths.
  std::sort(paths->begin(), paths->end());
  EXPECT_EQ(*paths, (std::vector<std::string>{"/one", "/two"}));
}
