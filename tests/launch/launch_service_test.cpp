#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "db/leases/leases.h"
#include "ipc/command_registry.h"
#include "commands/page_commands.h"
#include "launch/lease_heartbeat.h"
#include "launch_service_fixture.h"
#include "process/child_groups.h"
#include "support/fake_programs.h"
#include "support/process_probe.h"
#include "support/run_command.h"

namespace {

using agent_launch::AgentLaunchResponse;
using common::Json;
using launch_test::launchable_request_json;
using launch_test::other_message_json;
using launch_test::request_from;
using test_support::eventually;

class Launch : public launch_test::LaunchService {
 protected:
  Result<AgentLaunchResponse> launch(const Json& request) { return service().launch(request_from(request)); }

  std::string changed_event_payload() { return R"({"threadId":"t1","workspaceId":"w1"})"; }
};

// The page's command end to end: the reply in declared key order, the stored row and record, both
// nodes, the run start's intent and the two change notices.
TEST_F(Launch, TheCommandLaunchesAFreshMessage) {
  app->manage(std::make_shared<agent_launch::LaunchSeams>(seams()));
  command_registry::CommandTable table;
  page_commands::register_launch_commands(table);
  const Json request = launchable_request_json();
  auto reply = command_registry::invoke_and_wait(table, *app, "launch_agent_message",
                                                 command_registry::Payload::from_json(Json{{"request", request}}));
  ASSERT_TRUE(reply) << reply.error();

  auto stored = row("composer:a1");
  ASSERT_TRUE(stored);
  auto plan = json_read::read<agent_launch::LaunchPlan>(Json::parse(stored->request_json)["plan"]);
  ASSERT_TRUE(plan) << plan.error();
  common::OrderedJson expected = common::OrderedJson::parse(
      R"({"runId":"run-1","userNodeId":"u1","assistantNodeId":"a1","worktreePath":"/worktrees/a1",
          "branchName":"quillbay/a1","pid":null,"initialStatus":"accepted","existing":false})");
  expected["launchContext"] = agent_launch::to_json(plan->context);
  EXPECT_EQ(reply->dump(), expected.dump());

  EXPECT_EQ(stored->status, "accepted");
  EXPECT_EQ(stored->lease_owner, std::nullopt);
  EXPECT_EQ(stored->lease_expires_at, std::nullopt);
  Json record = Json::parse(stored->request_json);
  EXPECT_EQ(record["request"].size(), 29u);
  EXPECT_FALSE(record["request"].contains("authToken"));
  EXPECT_EQ(record["request"]["traceId"], "trace-1");
  auto rebuilt = service().build_plan(request_from(request));
  ASSERT_TRUE(rebuilt) << rebuilt.error();
  EXPECT_EQ(plan->args, rebuilt->args);

  Json user = node("u1");
  EXPECT_EQ(user["execution_data"]["meta"]["launch_request_id"], "composer:a1");
  EXPECT_EQ(user["thread_id"], "t1");
  Json assistant = node("a1");
  EXPECT_EQ(assistant["status"], "pending");
  EXPECT_EQ(assistant["base_commit_sha"], "abc123");
  EXPECT_EQ(assistant["execution_data"]["current_run_id"], "run-1");
  EXPECT_EQ(assistant["execution_data"]["parentId"], "u1");
  EXPECT_EQ(assistant["execution_data"]["meta"]["from_page"], true);
  EXPECT_EQ(assistant["execution_data"]["meta"]["provider"], "codex");

  ASSERT_EQ(starter->calls(), 1u);
  const auto& intent = starter->intents[0];
  const std::string repo_path = std::filesystem::canonical(repo->path()).string();
  EXPECT_EQ(intent.repo_path, repo_path);
  EXPECT_EQ(intent.run_context.repo_path, repo_path);
  EXPECT_EQ(intent.args, plan->args);
  EXPECT_EQ(intent.auth_token, "tok-1");
  EXPECT_EQ(intent.trace_id, "trace-1");
  EXPECT_EQ(intent.parent_commit, "abc123");
  EXPECT_EQ(intent.run_context.git_branch_name, "quillbay/a1");
  EXPECT_EQ(intent.run_context.prompt_fallback, "Fix the bug");
  EXPECT_EQ(intent.run_context.auth_user_id, "me");
  // The run gets the execution data exactly as it was persisted (before admission stamped it).
  EXPECT_EQ(intent.run_context.execution_data["current_run_id"], "run-1");
  EXPECT_EQ(intent.run_context.execution_data["meta"]["launch_request_id"], "composer:a1");

  auto events = taken_events();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& [name, payload] : events) {
    EXPECT_EQ(name, "thread-control:changed");
    EXPECT_EQ(payload.dump(), changed_event_payload());
  }

  // An argument that does not decode is refused before anything is written.
  auto bad = command_registry::invoke_and_wait(table, *app, "launch_agent_message",
                                               command_registry::Payload::from_json(Json{{"request", 5}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(),
            "invalid args `request` for command `launch_agent_message`: invalid type: integer `5`, expected struct "
            "AgentLaunchRequest");
}

// The headless front door serves the command over the same store and starts the run through the
// real run start, which refuses a Codex run without a login profile: the launch ends after its
// claim as a failed start, with the nodes and row marked.
TEST_F(Launch, TheHarnessServesTheCommand) {
  ASSERT_TRUE(store->close());
  const std::string args = Json{{"request", launchable_request_json()}}.dump();
  auto run = test_support::run_command({QB_INVOKE_PATH, "--data-dir", dir.path().string(), "launch_agent_message", args},
                                       "", {{"QUILLBAY_LOG_DIR", (dir / "logs").string()}});
  const std::string refusal =
      "Codex agent runs require an Quillbay login profile; refusing to fall back to global CLI credentials.";
  EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
  EXPECT_NE((run.out + run.err).find(refusal), std::string::npos) << run.out << run.err;
  open_store();
  EXPECT_EQ(row("composer:a1")->status, "failed");
  EXPECT_EQ(row("composer:a1")->failure_reason, refusal);
  EXPECT_EQ(node("a1")["status"], "failed_spawn");
}

TEST_F(Launch, ThreadlessRequestsAnnounceANullThread) {
  Json request = launchable_request_json();
  for (const char* key : {"threadId", "parentNodeId"}) request.erase(key);
  for (const char* node : {"userNode", "assistantNode"}) request[node].erase("threadId");
  request["userNode"].erase("parentId");
  ASSERT_TRUE(launch(request)) << launch(request).error();
  auto events = taken_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].second.dump(), R"({"threadId":null,"workspaceId":"w1"})");
}

// Repeating a requestId once its run exists answers from the ledger, whatever the repetition's
// token or base commit, and emits nothing; other identities or other arguments are refused.
TEST_F(Launch, RepeatedRequestsAfterTheRunStarted) {
  ASSERT_TRUE(launch(launchable_request_json()));
  taken_events();
  exec("UPDATE agent_run_ledger SET pid = 4242, worktree_path = '/wt/a1', branch_name = 'quillbay/a1', "
       "status = 'running', terminal_status = 'completed' WHERE assistant_node_id = 'a1'");

  Json again = launchable_request_json();
  again["authToken"] = "another";
  again["baseCommit"] = "def456";
  auto replay = launch(again);
  ASSERT_TRUE(replay) << replay.error();
  EXPECT_TRUE(replay->existing);
  EXPECT_EQ(replay->run_id, "run-1");
  EXPECT_EQ(replay->worktree_path, "/wt/a1");
  EXPECT_EQ(replay->pid, 4242);
  EXPECT_EQ(replay->initial_status, "completed");
  EXPECT_EQ(starter->calls(), 1u);
  EXPECT_TRUE(taken_events().empty());

  struct Case {
    const char* change;
    std::function<void(Json&)> apply;
  };
  const Case refused[] = {
      {"another run id", [](Json& j) { j["runId"] = "run-2"; }},
      {"thread id in a different case", [](Json& j) {
         j["threadId"] = "T1";
         j["userNode"]["threadId"] = "T1";
         j["assistantNode"]["threadId"] = "T1";
       }},
      {"another prompt", [](Json& j) { j["userPrompt"] = "Do something else"; }},
      {"another model", [](Json& j) { j["model"] = "gpt-x"; }},
      {"another context policy", [](Json& j) { j["contextPolicy"] = "fresh"; }},
  };
  for (const auto& c : refused) {
    Json changed = launchable_request_json();
    c.apply(changed);
    auto result = launch(changed);
    ASSERT_FALSE(result) << c.change;
    EXPECT_EQ(result.error(), "Launch request composer:a1 was already used with different launch parameters.")
        << c.change;
  }
  EXPECT_EQ(starter->calls(), 1u);
  EXPECT_EQ(row("composer:a1")->status, "accepted");
}

// A new requestId for an assistant node that already has a run starts nothing: it claims its own
// row, answers that run and settles its row "accepted".
TEST_F(Launch, ANewRequestForAnAssistantNodeWithARunAnswersThatRun) {
  seed_ledger("run-0", "a1", "running", "NULL", "77");
  auto answer = launch(launchable_request_json());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(answer->existing);
  EXPECT_EQ(answer->run_id, "run-0");
  EXPECT_EQ(answer->pid, 77);
  EXPECT_EQ(answer->initial_status, "running");
  EXPECT_EQ(starter->calls(), 0u);
  EXPECT_EQ(row("composer:a1")->status, "accepted");
  EXPECT_EQ(count("local_nodes"), 1);  // only the parent: nothing of this launch was written
}

// A retry with a new requestId of a message another request already launched gets that launch's
// run when it asks for the same launch, a refusal naming the node when it does not, and never the
// store's one-request-per-node constraint.
TEST_F(Launch, ANewRequestIdForAnAlreadyLaunchedNodeGetsThatLaunchsRun) {
  auto first = launch(launchable_request_json());
  ASSERT_TRUE(first) << first.error();
  Json retry = launchable_request_json();
  retry["requestId"] = "composer:retry";
  retry["runId"] = "run-retry";
  auto answer = launch(retry);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(answer->existing);
  EXPECT_EQ(answer->run_id, first->run_id);
  EXPECT_EQ(starter->calls(), 1u);
  EXPECT_FALSE(row("composer:retry"));

  Json changed = retry;
  changed["userPrompt"] = "Something else entirely";
  EXPECT_EQ(launch(changed).error(),
            "Assistant node a1 was already launched by request composer:a1 with different launch parameters.");

  // The first launch still being prepared: the retry is pointed at it.
  Json other = other_message_json("5");
  seed_row(other, "preparing", "9999999999", stored_record(other));
  Json other_retry = other;
  other_retry["requestId"] = "composer:retry-5";
  EXPECT_EQ(launch(other_retry).error(),
            "Assistant node a5 is already being launched by request composer:a5. Retry with that requestId.");
  EXPECT_EQ(starter->calls(), 1u);
}

TEST_F(Launch, RepeatingAFailedRequest) {
  const Json request = launchable_request_json();
  seed_row(request, "failed", "NULL", stored_record(request), "'Login profile p is for claude, not codex'");
  EXPECT_EQ(launch(request).error(), "Login profile p is for claude, not codex");

  Json other = other_message_json("2");
  seed_row(other, "failed", "NULL", stored_record(other));
  EXPECT_EQ(launch(other).error(), "The existing launch request failed.");

  // A run admitted for a failed request wins over its failure.
  seed_ledger("run-2", "a2", "running");
  auto answer = launch(other);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->run_id, "run-2");
  EXPECT_EQ(row("composer:a2")->status, "accepted");
  EXPECT_EQ(row("composer:a2")->failure_reason, std::nullopt);
  EXPECT_EQ(starter->calls(), 0u);
}

// A repetition that arrives while the first launch is between its claim and the run's admission is
// told to retry and writes nothing; the first launch goes on undisturbed.
TEST_F(Launch, ARepetitionDuringTheLaunchIsToldToRetry) {
  const Json request = launchable_request_json();
  std::optional<Result<AgentLaunchResponse>> repeated;
  std::optional<db::AgentLaunchRequestRow> row_during;
  auto hook_service = service();
  // The repetition runs inside the start, before the run is admitted.
  auto seams_with_hook = seams();
  seams_with_hook.start_run = [&](const agent_launch::StartAgentRunIntent& intent) {
    row_during = row("composer:a1");
    repeated = hook_service.launch(request_from(request));
    return starter->start(intent);
  };
  auto first = agent_launch::AgentLaunchService(*app, store, seams_with_hook).launch(request_from(request));
  ASSERT_TRUE(first) << first.error();
  EXPECT_FALSE(first->existing);
  ASSERT_TRUE(repeated);
  ASSERT_FALSE(*repeated);
  EXPECT_EQ(repeated->error(), "Launch request composer:a1 is already being prepared. Retry with the same requestId.");
  ASSERT_TRUE(row_during);
  EXPECT_EQ(row_during->status, "starting");
  auto after = row("composer:a1");
  EXPECT_EQ(after->status, "accepted");
  EXPECT_EQ(starter->calls(), 1u);
}

// A launcher that died leaves its lease to run out; a repetition then takes the launch over and runs
// the stored request and plan with its own token, user and trace id.
TEST_F(Launch, AnExpiredLeaseIsTakenOverWithTheStoredRequestAndPlan) {
  Json stored = launchable_request_json();
  stored["traceId"] = "old-trace";
  auto request = request_from(stored);
  auto plan = service().build_plan(request);
  ASSERT_TRUE(plan);
  plan->args = {"--stored-plan", "prompt"};
  const std::string record =
      common::to_compact(agent_launch::to_json(agent_launch::DurableLaunchRecord{request, *plan}));
  seed_row(stored, "preparing", std::to_string(kStartSeconds - 1), record);

  Json again = launchable_request_json();
  again["authToken"] = "fresh-token";
  again["traceId"] = "new-trace";
  again["baseCommit"] = "def456";  // re-resolved by the caller: not part of the launch's arguments
  auto answer = launch(again);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_FALSE(answer->existing);
  ASSERT_EQ(starter->calls(), 1u);
  EXPECT_EQ(starter->intents[0].args, (std::vector<std::string>{"--stored-plan", "prompt"}));
  EXPECT_EQ(starter->intents[0].auth_token, "fresh-token");
  EXPECT_EQ(starter->intents[0].trace_id, "new-trace");
  EXPECT_EQ(starter->intents[0].parent_commit, "abc123");
  Json rewritten = Json::parse(row("composer:a1")->request_json);
  EXPECT_EQ(rewritten["request"]["traceId"], "new-trace");
  EXPECT_EQ(rewritten["plan"]["args"], Json::array({"--stored-plan", "prompt"}));

  // A lease still live is another launcher's: refused, and nothing is written.
  Json other = other_message_json("2");
  seed_row(other, "starting", std::to_string(kStartSeconds + 60), stored_record(other));
  EXPECT_EQ(launch(other).error(),
            "Launch request composer:a2 is already being prepared. Retry with the same requestId.");
  EXPECT_EQ(row("composer:a2")->lease_owner, "earlier-launcher");
  EXPECT_EQ(node("a2"), Json());
  EXPECT_EQ(starter->calls(), 1u);
}

TEST_F(Launch, AStoredRecordWithoutPlanIsLaunchedWithARebuiltPlan) {
  const Json request = launchable_request_json();
  seed_row(request, "preparing", "NULL", stored_record(request, /*with_plan=*/false));
  auto answer = launch(request);
  ASSERT_TRUE(answer) << answer.error();
  auto plan = service().build_plan(request_from(request));
  EXPECT_EQ(starter->intents.at(0).args, plan->args);
  EXPECT_FALSE(Json::parse(row("composer:a1")->request_json)["plan"].is_null());
}

// A failure after the claim leaves the assistant node "failed_spawn" with the reason, the user node
// written, and the row "failed"; the failure itself announces nothing.
TEST_F(Launch, FailuresAfterTheClaimMarkTheNodesAndTheRow) {
  struct Case {
    const char* name;
    std::function<void(Json&)> prepare;
    std::string error;
  };
  const Case cases[] = {
      {"workspace gone", [this](Json&) { exec("UPDATE local_workspaces SET deleted_at = 'x' WHERE id = 'w1'"); },
       "Workspace w1 does not exist."},
      {"run start refused", [this](Json&) { starter->fail_with = "Login profile p1 is for claude, not codex"; },
       "Login profile p1 is for claude, not codex"},
      {"assistant execution_data not an object",
       [](Json& j) { j["assistantNode"]["execution_data"] = "text"; }, "Node execution_data must be an object."},
  };
  int n = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json request = other_message_json(std::to_string(++n));
    c.prepare(request);
    taken_events();
    auto result = launch(request);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);

    const std::string id = request["requestId"];
    auto stored = row(id);
    EXPECT_EQ(stored->status, "failed");
    EXPECT_EQ(stored->failure_reason, c.error);
    EXPECT_EQ(stored->lease_owner, std::nullopt);
    Json assistant = node(request["assistantNodeId"]);
    EXPECT_EQ(assistant["status"], "failed_spawn");
    EXPECT_EQ(assistant["execution_data"]["failure_reason"], c.error);
    EXPECT_EQ(assistant["execution_data"]["last_terminal_status"], "failed_spawn");
    EXPECT_EQ(assistant["execution_data"]["meta"]["launch_request_id"], id);
    EXPECT_EQ(node(request["userNodeId"])["id"], request["userNodeId"]);
    for (const auto& [name, payload] : taken_events()) EXPECT_EQ(name, "thread-control:changed");
    exec("UPDATE local_workspaces SET deleted_at = NULL WHERE id = 'w1'");
    starter->fail_with.reset();
  }
  // The payload that was never written is rebuilt from the request, its broken execution_data
  // replaced.
  EXPECT_EQ(node("a4")["execution_data"]["meta"], Json({{"launch_request_id", "composer:a4"}}));
  // The nodes were written before the run start failed: they keep the plan's meta.
  EXPECT_EQ(node("a3")["execution_data"]["meta"]["provider"], "codex");
}

// A launch whose git the application's shutdown ends (held, then ended with every child) records
// nothing: the row keeps its status and lease, the assistant node is not "failed_spawn". The next
// start is told the launch is still being prepared until the lease runs out, then takes the request
// over and starts the run (launch recovery does the same on its own).
TEST_F(Launch, ALaunchTheShutdownCutsShortIsLeftForTheNextStart) {
  test_support::HeldGit git(dir / "held-git");
  const Json request = launchable_request_json();
  git.hold("rev-parse");
  auto cut = std::async(std::launch::async, [&] { return launch(request); });
  ASSERT_TRUE(test_support::wait_for_pid_file(git.held_pid_file())) << "the launch never reached its git";
  app->stop_services();
  EXPECT_GE(child_groups::end_child_process_groups(), 1u);
  ASSERT_FALSE(cut.get());
  git.release();
  auto left = row("composer:a1");
  EXPECT_EQ(left->status, "starting");
  EXPECT_EQ(left->failure_reason, std::nullopt);
  EXPECT_TRUE(left->lease_owner);
  EXPECT_NE(node("a1")["status"], "failed_spawn");
  EXPECT_FALSE(node("a1")["execution_data"].contains("failure_reason"));
  EXPECT_EQ(starter->calls(), 0u);

  app.emplace(test_support::make_test_app(dir / "next-app", clock));
  app->manage(store);
  EXPECT_EQ(launch(request).error(),
            "Launch request composer:a1 is already being prepared. Retry with the same requestId.");
  clock->advance_millis((seams().timings.lease_seconds + 1) * 1000);
  auto resumed = launch(request);
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(row("composer:a1")->status, "accepted");
  EXPECT_EQ(starter->calls(), 1u);
}

// The "accepted" write can find the lease gone after the run was admitted (here another launcher
// took it over). The run exists, so the launch succeeds as a replay would and the running run's
// node is not marked "failed_spawn".
TEST_F(Launch, ALeaseLostAfterTheRunStartedStillSucceeds) {
  starter->during = [this](const agent_launch::StartAgentRunIntent&) {
    exec("UPDATE agent_launch_requests SET lease_owner = 'someone-else' WHERE request_id = 'composer:a1'");
  };
  auto answer = launch(launchable_request_json());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->run_id, "run-1");
  EXPECT_TRUE(answer->existing);
  EXPECT_NE(node("a1")["status"], "failed_spawn");
  EXPECT_EQ(row("composer:a1")->status, "accepted");
}

// The heartbeat renews only while the row is open under its owner, and never outlives its launch.
TEST_F(Launch, LeaseHeartbeat) {
  const Json request = launchable_request_json();
  auto claimed = write(db::leases::claim_agent_launch_request, "composer:a1", "w1", std::optional<std::string>("t1"),
                       "u1", "a1", "run-1", "{}", "me-owner", 120);
  ASSERT_TRUE(claimed && claimed->holds_lease);

  {
    // Stopped before its first tick: nothing renewed.
    agent_launch::LeaseHeartbeat idle(app->runtime(), store, "composer:a1", "me-owner", 120, std::chrono::hours(1));
    idle.stop();
    EXPECT_EQ(idle.renewals(), 0u);
  }
  agent_launch::LeaseHeartbeat heartbeat(app->runtime(), store, "composer:a1", "me-owner", 120,
                                         std::chrono::milliseconds(2));
  clock->set_unix_seconds(kStartSeconds + 100);
  ASSERT_TRUE(eventually([&] { return row("composer:a1")->lease_expires_at == kStartSeconds + 220; }));
  // Settled by someone else: the next renewal changes nothing and the heartbeat ends by itself.
  ASSERT_TRUE(write(db::leases::update_agent_launch_request, "composer:a1", "me-owner", "accepted", std::nullopt));
  EXPECT_TRUE(eventually([&] { return !heartbeat.running(); }));

  // Within a launch, on success and on failure, the heartbeat has ended when the launch returns:
  // the row reopened under the launch's owner is no longer renewed.
  for (bool succeed : {true, false}) {
    SCOPED_TRACE(succeed);
    Json other = other_message_json(succeed ? "5" : "6");
    std::string owner;
    starter->fail_with = succeed ? std::nullopt : std::optional<std::string>("no");
    auto seams_with_pause = seams();
    seams_with_pause.start_run = [&](const agent_launch::StartAgentRunIntent& intent) {
      owner = row(other["requestId"])->lease_owner.value_or("");
      clock->advance_millis(1000);
      // Renewals happen while the launch waits.
      EXPECT_TRUE(eventually([&] { return row(other["requestId"])->lease_expires_at >= clock->now_unix_seconds() + 120; }));
      return starter->start(intent);
    };
    (void)agent_launch::AgentLaunchService(*app, store, seams_with_pause).launch(request_from(other));
    exec("UPDATE agent_launch_requests SET status = 'starting', lease_owner = ?1, lease_expires_at = 5 "
         "WHERE request_id = ?2",
         owner, other["requestId"].get<std::string>());
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(row(other["requestId"])->lease_expires_at, 5);
  }
}

}  // namespace
