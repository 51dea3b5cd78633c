// Starting runs end to end: admission, the lifecycle's worktree and spawn, the supervised child,
// and the refusals and set-up failures, on a real repository, store and child processes.
#include "agents/start_run.h"

#include <gtest/gtest.h>

#include "common/json_record.h"
#include "db/login_profiles/login_profiles.h"
#include "git/worktree_layout.h"
#include "run_start_fixture.h"

namespace {

using common::Json;
using run_start_test::RunStartFixture;

// Each test here builds an intent, passes it to start_and_wait and then reads back what was
// stored: the ledger row, the journal, the node's events and its execution data. The returned
// result tells only whether the start was accepted. A run that fails later, in set-up or at spawn,
// still returns success, so those failures have to be looked for in the ledger and the events.
class AgentStart : public RunStartFixture {};

// The echo agent prints this argument as one output line, which is then read as a provider_stop
// event. The first test also compares it byte for byte with the stored raw output, so its spacing
// and key order matter.
const char* kStopLine = R"({"type":"provider_stop","provider_status":"completed","final_content":"done"})";

TEST_F(AgentStart, EchoRunIsAdmittedSpawnedAndEndsCompleted) {
  add_node("A");
  auto response = start_and_wait(intent("R", "A", "echo", {kStopLine}));
  ASSERT_TRUE(response) << response.error();
  const std::string root = git_workspace::worktree_root(repo.path()).value().string();
  // The reply describes the run as it was admitted: pid is null and the status is accepted,
  // although the ledger row read below already has a pid and is completed. The comparison is on
  // the whole compact text, so key order and null fields are pinned too.
  EXPECT_EQ(common::to_compact(agents::to_json(*response)),
            R"({"runId":"R","assistantNodeId":"A","worktreePath":")" + root +
                R"(/A","branchName":"quillbay/A","pid":null,"initialStatus":"accepted"})");

  auto rows = journal("R");
  // Stops the test here if the journal is too short, since rows[0] is indexed next.
  ASSERT_GE(rows.size(), 3u);
  EXPECT_EQ(rows[0].payload,
            R"({"nodeId":"A","phase":"accepted","run_id":"R","status":"accepted","type":"agent:lifecycle"})");
  auto row = ledger("A").value();
  EXPECT_EQ(row.status, "completed");
  EXPECT_EQ(row.phase, "cleaned");
  EXPECT_TRUE(row.pid.has_value());
  EXPECT_EQ(row.worktree_path, root + "/A");
  EXPECT_EQ(row.user_node_id, "U");

  // Nothing changed in the worktree: the stop, the check for changes, the save, the
  // acknowledgement after the clean-up, then the exit.
  EXPECT_EQ(types_for("A"), (std::vector<std::string>{"provider_stop", "finalize_progress", "finalize_progress",
                                                      "finalize_ack", "exit"}));
  auto events = events_for("A");
  ASSERT_EQ(events.front()["type"], "provider_stop");
  EXPECT_EQ(events.front()["stream_seq"], 1);
  EXPECT_EQ(events.front()["final_content"], "done");
  const Json& exit = events.back();
  EXPECT_EQ(exit["type"], "exit");
  EXPECT_EQ(exit["data"], "Process finished with code 0");
  EXPECT_EQ(exit["status"], "completed");
  // An event's agent_id is the child's process id, not the node id, so it has to match the pid
  // kept in the ledger.
  EXPECT_EQ(exit["agent_id"], *row.pid);
  EXPECT_EQ(exit["stream_source"], "native_exit");

  // The stop line is kept twice: parsed, as the provider_stop event above, and raw, as a stdout
  // row in agent_events. That row's session_id is the assistant node's id, not the run's.
  auto raw = store->read([&](db::ReadTx& tx) -> Result<std::string> {
    auto stmt = TRY(tx.conn().prepare("SELECT data FROM agent_events WHERE session_id = 'A' AND event_type = 'stdout'"));
    TRY(stmt.step());
    return stmt.text(0);
  });
  EXPECT_EQ(raw.value(), kStopLine);
  EXPECT_FALSE(registry->session_pid("A").value().has_value());  // unregistered at exit
}

// No add_node call comes first, so this also shows that a run is admitted, journalled and given a
// ledger row without one.
TEST_F(AgentStart, PlainLineBecomesAStdoutEventWithTheChildsPid) {
  ASSERT_TRUE(start_and_wait(intent("R", "A", "echo", {"hello"})));
  auto rows = journal("R");
  ASSERT_GE(rows.size(), 2u);
  const int64_t pid = ledger("A")->pid.value();
  // Text that is not a provider event is wrapped whole in a stdout event. It follows the accepted
  // lifecycle row, hence rows[1], and as the child's first line it gets stream_seq 1.
  EXPECT_EQ(rows[1].payload, R"({"agent_id":)" + std::to_string(pid) +
                                 R"(,"data":"hello","stream_seq":1,"stream_source":"native_stdout","type":"stdout"})");
  // No stop event: the exit finalises the run as failed.
  EXPECT_EQ(ledger("A")->status, "failed");
}

TEST_F(AgentStart, RepeatedStartIsAnsweredFromTheLedgerAndConflictsAreRefused) {
  add_node("A");
  ASSERT_TRUE(start_and_wait(intent("R", "A", "echo", {kStopLine})));
  // Journal length and prelaunch metadata are taken before the second start, so the comparisons
  // below would show anything the repeat had added or rewritten.
  const size_t journalled = journal("R").size();
  const Json stage = node_execution_data("A")["meta"];

  auto again = start_and_wait(intent("R", "A", "echo", {kStopLine}));
  ASSERT_TRUE(again) << again.error();
  // A repeat of the same run and node is answered with the ledger's present state, so
  // initial_status is completed and a pid is present, where the first reply had accepted and null.
  EXPECT_EQ(again->initial_status, "completed");
  EXPECT_EQ(again->worktree_path, ledger("A")->worktree_path);
  EXPECT_TRUE(again->pid.has_value());
  EXPECT_EQ(journal("R").size(), journalled);  // no second child, no second event
  EXPECT_EQ(node_execution_data("A")["meta"], stage);
  const std::string log = backend_log();
  size_t reused = 0;
  for (size_t at = log.find("duplicate_start_reused"); at != std::string::npos;
       at = log.find("duplicate_start_reused", at + 1))
    ++reused;
  EXPECT_EQ(reused, 1u);
  EXPECT_NE(log.find("event=duplicate_start_reused node_id=A run_id=R status=completed"), std::string::npos);

  // The pairing of run and node is checked from both sides. R is tied to A, so B cannot use it,
  // and A is tied to R, so R2 cannot take it even though R has already completed.
  auto other_node = start_and_wait(intent("R", "B", "echo"));
  EXPECT_EQ(other_node.error(), "Agent run R already belongs to assistant node A; refusing to reuse it for B.");
  auto other_run = start_and_wait(intent("R2", "A", "echo"));
  EXPECT_EQ(other_run.error(),
            "Assistant node A already belongs to run R (status: completed); refusing to start conflicting run R2.");
  EXPECT_FALSE(ledger("B").has_value());
}

TEST_F(AgentStart, RefusalsBeforeAdmissionRecordNothing) {
  add_node("A");
  auto claude = start_and_wait(intent("R", "A", "claude"));
  EXPECT_EQ(claude.error(),
            "Claude agent runs require an Quillbay login profile; refusing to fall back to global CLI credentials.");
  EXPECT_FALSE(ledger("A").has_value());
  // The refusal leaves no ledger row, but the node still keeps the prelaunch stage the start had
  // reached.
  EXPECT_EQ(node_execution_data("A")["meta"]["prelaunch_stage"], "native_command_received");

  // Replaces the profile lookup with one that returns a codex profile for whatever id it is given,
  // so the start gets past the missing-profile refusal and reaches the comparison of provider with
  // agent type.
  services.ensure_profile_ready = [](const app::AppHandle&, db::Store&, std::string_view id) -> Result<db::LoginProfile> {
    db::LoginProfile profile;
    profile.id = std::string(id);
    profile.provider = "codex";
    return profile;
  };
  auto in = intent("R", "A", "claude");
  in.login_profile_id = "P";
  EXPECT_EQ(start_and_wait(in).error(), "Login profile P is for codex, not claude");

  // Ids name paths: checked before anything is recorded.
  for (auto [run, node, message] : {std::tuple{"../x", "A", "Invalid run id `../x`: must be a single path component"},
                                    std::tuple{"R", "a/b", "Invalid assistant node id `a/b`: must be a single path component"}}) {
    EXPECT_EQ(start_and_wait(intent(run, node, "echo")).error(), message);
  }
  EXPECT_FALSE(ledger("A").has_value());
  EXPECT_EQ(journal("../x").size(), 0u);
}

// A start that stops while planning its worktree shows the stage it had reached.
TEST_F(AgentStart, APrelaunchStageIsStoredAsItIsReached) {
  add_node("A");
  std::filesystem::create_directories(dir / "not-a-repository");
  auto in = intent("R", "A", "echo", {kStopLine});
  in.workspace_id.reset();  // no stored repository to check the path against
  in.repo_path = (dir / "not-a-repository").string();
  // Planning the worktree comes before admission, so here start_and_wait itself fails and no
  // ledger row exists. The node's stage is the only trace of how far the start got.
  ASSERT_FALSE(start_and_wait(in));
  EXPECT_FALSE(ledger("A").has_value());
  EXPECT_EQ(node_execution_data("A")["meta"]["prelaunch_stage"], "worktree_preview_started");
}

TEST_F(AgentStart, UnknownParentCommitEndsFailedSetup) {
  add_node("A");
  auto in = intent("R", "A", "echo", {kStopLine});
  // Forty digits have the form of a full SHA-1 commit id, but the repository has no such commit.
  in.parent_commit = "0123456789012345678901234567890123456789";
  // The start is accepted, because the parent commit is only found to be unusable during set-up,
  // after the ledger row has been written.
  ASSERT_TRUE(start_and_wait(in));
  auto row = ledger("A").value();
  EXPECT_EQ(row.status, "failed_setup");
  EXPECT_EQ(row.phase, "terminal");
  EXPECT_EQ(row.terminal_status, "failed_setup");
  ASSERT_TRUE(row.failure_reason);
  EXPECT_EQ(types_for("A"), (std::vector<std::string>{"error", "exit"}));
  auto events = events_for("A");
  EXPECT_EQ(events[0]["phase"], "failed_setup");
  // One failure text appears in three places that must agree: the ledger's failure_reason, the
  // error event's data and, below, setup_error in the node's payload.
  EXPECT_EQ(events[0]["data"], *row.failure_reason);
  EXPECT_EQ(events[1]["phase"], "terminal");
  auto payload = store->read([&](db::ReadTx& tx) -> Result<std::string> {
    auto stmt = TRY(tx.conn().prepare("SELECT payload_json FROM local_nodes WHERE id = 'A'"));
    TRY(stmt.step());
    return stmt.text(0);
  });
  Json node = common::parse_json(payload.value()).value();
  EXPECT_EQ(node["status"], "failed_setup");
  EXPECT_EQ(node["execution_data"]["setup_error"], *row.failure_reason);
  EXPECT_EQ(node["execution_data"]["parentId"], "U");  // the run context merged in
}

TEST_F(AgentStart, UnknownAgentTypeEndsFailedSpawn) {
  add_node("A");
  // An unknown type does not stop admission. It is rejected at the spawn, so the run ends as
  // failed_spawn and not as failed_setup.
  ASSERT_TRUE(start_and_wait(intent("R", "A", "foo")));
  auto row = ledger("A").value();
  EXPECT_EQ(row.status, "failed_spawn");
  EXPECT_EQ(row.failure_reason, "Unknown agent type: foo");
  EXPECT_EQ(types_for("A"), (std::vector<std::string>{"error", "exit"}));
  EXPECT_EQ(events_for("A")[1]["reason"], "Unknown agent type: foo");
}

TEST(AgentStartRecords, IntentAndContextReadLikeThePagesRecords) {
  const Json context{{"runId", "R"}};
  // Holds each required field plus two keys the reader must ignore: run_id, which does not count
  // as runId, and other. The optional ids are left out and must read as empty.
  const Json full{{"runId", "R"},          {"assistantNodeId", "A"}, {"repoPath", "/r"}, {"parentCommit", "p"},
                  {"agentType", "echo"},    {"args", Json::array()},  {"authToken", "t"}, {"currentUserId", "u"},
                  {"runContext", context},  {"run_id", "ignored"},    {"other", 5}};
  auto read = [](const Json& v) { return json_read::read<agents::StartAgentRunIntent>(v); };

  auto intent = read(full);
  ASSERT_TRUE(intent) << intent.error();
  EXPECT_FALSE(intent->workspace_id || intent->trace_id || intent->login_profile_id);
  EXPECT_TRUE(intent->run_context.execution_data.is_null());

  struct Case {
    std::string name;
    Json value;
    std::string error;  // "" for success
  };
  Json without_repo = full, bad_args = full, empty_context = full;
  // Two fields are removed to show that the error names only the first one missing, repoPath, and
  // not agentType.
  without_repo.erase("repoPath");
  without_repo.erase("agentType");
  bad_args["args"] = Json::array({"a", 1});
  empty_context["runContext"] = Json::object();
  // The same record as a plain array, matched by position, with null for the optional values.
  // Eleven values are accepted, while the two nulls added below make thirteen, which is refused
  // for its length.
  const Json eleven = Json::array({"R", "A", nullptr, "/r", "p", "echo", Json::array(), "t", "u", nullptr, context});
  Json thirteen = eleven;
  thirteen.push_back(nullptr);
  thirteen.push_back(nullptr);
  const std::vector<Case> cases = {
      {"missing fields name the first", without_repo, "missing field `repoPath`"},
      {"a number among the args", bad_args, "invalid type: integer `1`, expected a string"},
      {"context without runId", empty_context, "missing field `runId`"},
      {"eleven values", eleven, ""},
      {"thirteen values", thirteen, "invalid length 13, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    // An unexpected success is turned into "<ok>", so error() is never called on a good result and
    // the mismatch reads clearly in the output.
    auto got = read(c.value);
    if (c.error.empty()) EXPECT_TRUE(got) << c.name << ": " << got.error();
    else EXPECT_EQ(got ? std::string("<ok>") : got.error(), c.error) << c.name;
  }
}

}  // namespace
