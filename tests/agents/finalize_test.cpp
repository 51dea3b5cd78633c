// Finishing runs end to end: the worktree commit, the output commit's record, the final node, the
// outbox, the acknowledgement and the guarded clean-up, on real repositories with hooks; and the
// snapshot the finalisation starts from.
#include "agents/finalize.h"

#include <gtest/gtest.h>

#include <thread>

#include "agents/run_fold.h"
#include "agents/worktree_finalize.h"
#include "db/commits/commits.h"
#include "db/telemetry/telemetry.h"
#include "run_start_fixture.h"

namespace {

using common::Json;
using run_start_test::RunStartFixture;

// Builds the line an adapter prints when it stops. The content becomes the node's content and, for
// a commit without a proposal, the text from which the subject is distilled.
std::string stop_line(const std::string& status, const std::string& content) {
  return common::to_compact(Json{{"type", "provider_stop"}, {"provider_status", status}, {"final_content", content}});
}

// Most tests run an adapter to its exit and then read the results back from the ledger, the stored
// node, the events and the repository. The node's name matters: it picks what the hook below does
// in the worktree.
class AgentFinalize : public RunStartFixture {
 protected:
  // Git runs post-checkout when it adds a worktree, so the hook's files or commits are there
  // before the adapter's output is handled. The worktree's directory name selects the branch of
  // the case statement; a name such as plain-A matches none and leaves the worktree unchanged.
  void SetUp() override {
    RunStartFixture::SetUp();
    // New agent worktrees named write-* get a file; commit-* get two commits of the hook's own.
    test_support::write_script(repo.path() / ".git" / "hooks", "post-checkout",
                               "case \"$(basename \"$PWD\")\" in\n"
                               "  write-*) echo generated > agent.txt ;;\n"
                               "  commit-*) echo one > one.txt; git add one.txt; git commit -q -m 'Hook commit one'\n"
                               "            echo two > two.txt; git add two.txt; git commit -q -m 'Hook commit two' ;;\n"
                               "esac\n");
  }

  // Both value() calls throw when the node is absent or its text does not parse, so a missing node
  // fails the test instead of reading as null.
  Json node_payload(const std::string& node) {
    auto text = store->read([&](db::ReadTx& tx) { return db::nodes::get_local_node_payload(tx, node); }).value();
    return common::parse_json(text.value()).value();
  }
  // An absent key comes back as nullopt, which lets a test tell a run that was never acknowledged
  // from one with an acknowledgement.
  std::optional<std::string> stored_ack(const std::string& node) {
    return store->read([&](db::ReadTx& tx) { return db::telemetry::kv_get(tx, node, "finalize_ack"); }).value();
  }
  // Keeps the order in which the messages were emitted, so a test can compare the steps of the git
  // work as a sequence.
  std::vector<std::string> progress_messages(const std::string& node) {
    std::vector<std::string> out;
    for (const auto& e : events_for(node))
      if (e["type"] == "finalize_progress") out.push_back(e["message"]);
    return out;
  }
  // A missing ref is a valid answer here, so the exit code is read rather than treated as an
  // error.
  bool ref_exists(const std::string& ref) { return repo.try_git({"rev-parse", "--verify", "-q", ref}).exit_code == 0; }
};

TEST_F(AgentFinalize, ChangedWorktreeIsCommittedRecordedAcknowledgedAndCleanedUp) {
  auto response = start_and_wait(
      intent("R", "write-A", "echo", {stop_line("completed", "Please add a retry to the upload and update the docs.")}));
  ASSERT_TRUE(response) << response.error();
  auto row = ledger("write-A").value();
  // The status and failure reason are printed on failure, since a run without a commit usually has
  // its explanation there.
  ASSERT_TRUE(row.output_commit_sha) << row.status << " " << row.failure_reason.value_or("");
  const std::string c = *row.output_commit_sha;
  EXPECT_EQ(row.status, "completed");
  EXPECT_EQ(row.phase, "cleaned");
  EXPECT_TRUE(row.cleanup_completed);
  EXPECT_TRUE(row.server_final_persisted);  // no cloud backup: nothing has to reach the server

  // The final text loses its leading "Please" and everything from " and " on, and what is left is
  // the subject.
  EXPECT_EQ(repo.git({"log", "-1", "--format=%s", c}), "add a retry to the upload");
  EXPECT_EQ(repo.git({"show", c + ":agent.txt"}), "generated");
  // Clean-up removes the worktree and its branch, but the node's own ref must still point at the
  // commit. Without a ref, git could eventually discard it as unreachable.
  EXPECT_EQ(repo.rev("refs/quillbay/nodes/write-A"), c);
  EXPECT_FALSE(ref_exists("refs/heads/quillbay/write-A"));
  EXPECT_FALSE(std::filesystem::exists(*row.worktree_path));

  EXPECT_EQ(progress_messages("write-A"),
            (std::vector<std::string>{"Checking for generated changes...", "Preparing commit message...",
                                      "Creating git commit...", "Saving generated commit..."}));
  auto types = types_for("write-A");
  // Guards the end() - 2 below, which would be undefined on a shorter list.
  ASSERT_GE(types.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(types.end() - 2, types.end()), (std::vector<std::string>{"finalize_ack", "exit"}));
  // The acknowledgement is compared as stored text, so key order and formatting count. It says
  // "persisted":false although the ledger's server_final_persisted is true: nothing was uploaded,
  // and nothing needed to be.
  EXPECT_EQ(stored_ack("write-A"), R"({"runId":"R","status":"completed","persisted":false,"outputCommitSha":")" + c +
                                       R"(","baseCommitSha":")" + base +
                                       R"(","commitCreated":true,"landingWarning":null})");

  Json node = node_payload("write-A");
  EXPECT_EQ(node["output_commit_sha"], c);
  // The branch was removed by the clean-up, so the saved node must not name one.
  EXPECT_TRUE(node["git_branch_name"].is_null());
  ASSERT_TRUE(node["updatedAt"].is_string());
  // updatedAt is text made of digits, not a number and not a formatted date.
  EXPECT_EQ(node["updatedAt"].get<std::string>().find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(node["execution_data"]["files_changed"], Json::array({"agent.txt"}));
  EXPECT_EQ(node["execution_data"]["meta"]["commit_message"], "add a retry to the upload");
  EXPECT_EQ(node["content"], "Please add a retry to the upload and update the docs.");

  // The commit must also be listed in the workspace's local graph. The graph is searched as text,
  // so this checks that the commit is there and not where it stands.
  auto graph = store->read([&](db::ReadTx& tx) { return db::commits::list_local_commit_graph_locked(tx, "ws-1"); });
  ASSERT_TRUE(graph) << graph.error();
  EXPECT_NE(common::to_compact(db::to_json(*graph)).find(c), std::string::npos);
  EXPECT_NE(backend_log().find(
                "[RCSTRM] finalize_upload_queued_for_retry session_id=write-A err=local-only finalization"),
            std::string::npos);
}

TEST_F(AgentFinalize, BackedUpWorkspaceQueuesTheTerminalSyncEventAndStillCleansUp) {
  // The workspace is set to be backed up before the run starts, so the finalisation has something
  // to deliver to the server.
  add_workspace(true);
  ASSERT_TRUE(start_and_wait(intent("R", "write-A", "echo", {stop_line("completed", "Fix it")})));
  auto row = ledger("write-A").value();
  EXPECT_FALSE(row.server_final_persisted);
  EXPECT_EQ(row.phase, "cleaned");  // the pending outbox row satisfies the durability guard
  // The query asks for a pending row of exactly this entity and event type. Finding none is turned
  // into an error, so the assertion below can tell it from an empty row.
  auto outbox = store->read([&](db::ReadTx& tx) -> Result<std::pair<std::string, std::string>> {
    auto stmt = TRY(tx.conn().prepare(
        "SELECT idempotency_key, payload_json FROM local_sync_events WHERE entity_type = 'node' AND "
        "entity_id = 'write-A' AND event_type = 'node.update_terminal' AND status = 'pending'"));
    if (!TRY(stmt.step())) return fail(std::string("no row"));
    return std::pair{stmt.text(0), stmt.text(1)};
  });
  ASSERT_TRUE(outbox) << outbox.error();
  // Only the end of the key is compared. It holds the event type, the node and the run, so the
  // same run's final update maps to the same key.
  EXPECT_TRUE(outbox->first.ends_with(":node.update_terminal:write-A:R")) << outbox->first;
  Json payload = common::parse_json(outbox->second).value();
  std::vector<std::string> keys;
  for (auto& [key, value] : payload.items()) keys.push_back(key);
  // The payload carries both messages along with the finalisation, and the check on all its keys
  // fails if a field is added or lost.
  EXPECT_EQ(keys, (std::vector<std::string>{"assistantMessage", "finalize", "userMessage", "workspaceId"}));
  EXPECT_EQ(payload["finalize"]["outputCommitSha"], row.output_commit_sha.value());
  EXPECT_EQ(payload["userMessage"]["id"], "U");
  EXPECT_NE(backend_log().find("session_id=write-A err=queued for background sync"), std::string::npos);
}

// The node's name decides what the hook leaves in the worktree and the status comes from the stop
// line, so the two together give each case its path through the git step.
TEST_F(AgentFinalize, WhatTheGitStepRecordsDependsOnTheRun) {
  struct Case {
    std::string node, status;
    std::vector<std::string> progress;
    std::optional<std::string> commit_message;  // of the node's meta; none when nothing was committed
    Json files_changed;
  };
  // With commit-A the agent has already committed, so its commits are recorded and the newest one
  // supplies the message. An unchanged worktree gives an empty file list. A cancelled run is still
  // committed, but a failed one skips the check altogether: it has no file list at all, which
  // reads as null, even though the hook wrote a file.
  const std::vector<Case> cases = {
      {"commit-A", "completed",
       {"Checking for generated changes...", "Recording generated commit...", "Saving generated commit..."},
       "Hook commit two", Json::array({"one.txt", "two.txt"})},
      {"plain-A", "completed", {"Checking for generated changes...", "Saving generated commit..."}, std::nullopt,
       Json::array()},
      {"write-cancelled", "cancelled",
       {"Checking for generated changes...", "Preparing commit message...", "Creating git commit...",
        "Saving generated commit..."},
       "Cancelled run snapshot: write-cancelled", Json::array({"agent.txt"})},
      {"write-failed", "failed", {"Saving generated commit..."}, std::nullopt, Json()},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(start_and_wait(intent("run-" + c.node, c.node, "echo", {stop_line(c.status, "Do the thing")})));
    EXPECT_EQ(progress_messages(c.node), c.progress) << c.node;
    Json data = node_payload(c.node)["execution_data"];
    // A key that is missing from the meta reads as null, which is also what a case without a
    // commit message expects.
    EXPECT_EQ(data["meta"].value("commit_message", Json()), c.commit_message ? Json(*c.commit_message) : Json())
        << c.node;
    EXPECT_EQ(data.value("files_changed", Json()), c.files_changed) << c.node;
    // The count is checked only where a list is expected; the failed run has none to count.
    if (c.files_changed.is_array()) {
      EXPECT_EQ(data["files_changed_count"], c.files_changed.size()) << c.node;
    }
    // Even the failed run and the one without changes must reach the end of the clean-up.
    EXPECT_EQ(ledger(c.node)->phase, "cleaned") << c.node;
  }
  // Both of the agent's own commits are in the local commit graph.
  const std::string tip = ledger("commit-A")->output_commit_sha.value();
  auto graph = store->read([&](db::ReadTx& tx) { return db::commits::list_local_commit_graph_locked(tx, "ws-1"); });
  const std::string listed = common::to_compact(db::to_json(graph.value()));
  EXPECT_NE(listed.find(tip), std::string::npos);
  EXPECT_NE(listed.find(repo.rev(tip + "^")), std::string::npos);
  EXPECT_FALSE(ledger("write-failed")->output_commit_sha);
}

TEST_F(AgentFinalize, MissingParentNodeParksTheRunAndKeepsTheWorktree) {
  auto in = intent("R", "write-A", "echo", {stop_line("completed", "Fix it")});
  // The parent is made to point nowhere both in the run's execution data and in the stored node,
  // so neither source can supply the user message.
  in.run_context.execution_data["parentId"] = "missing";
  // The node is stored before the run starts. The value() call makes a failed write stop the test
  // here rather than show up as a puzzling result later.
  store->write([&](db::Tx& tx) {
    return db::nodes::upsert_local_node(tx, "write-A", "ws-1",
                                        R"({"id":"write-A","role":"assistant","workspaceId":"ws-1","parentId":"missing"})");
  }).value();
  ASSERT_TRUE(start_and_wait(in));
  auto row = ledger("write-A").value();
  // A missing parent is something a retry cannot mend, so the run waits for the user instead of
  // counting as failed.
  EXPECT_EQ(row.status, "needs_user_action");
  EXPECT_EQ(row.needs_user_action_reason, agents::kFinalizationBlockedReason);
  EXPECT_EQ(row.failure_reason, "Missing local user payload for missing");
  EXPECT_EQ(row.finalize_attempt_count, 2);  // the output reader's attempt, then the exit handler's
  // The clean-up must not run for a parked run: the worktree is kept.
  EXPECT_TRUE(std::filesystem::exists(*row.worktree_path));
  // No acknowledgement may be stored or emitted, because the finalisation did not complete.
  EXPECT_FALSE(stored_ack("write-A"));
  for (const auto& type : types_for("write-A")) EXPECT_NE(type, "finalize_ack");
  EXPECT_EQ(node_payload("write-A")["status"], "completed");  // the node was saved all the same
  // The second attempt found the first one's commit and recorded it.
  EXPECT_EQ(progress_messages("write-A").back(), "Saving generated commit...");
  EXPECT_NE(std::find(progress_messages("write-A").begin(), progress_messages("write-A").end(),
                      "Recording generated commit..."),
            progress_messages("write-A").end());
}

TEST_F(AgentFinalize, AStopLineBeforeASlowExitEndsCleanedNotParked) {
  // The adapter prints its stop line and then lives on for a second. That gives the finalisation
  // started by the output reader time to run while the process is still alive, so the exit handler
  // comes second and must not park a finished run.
  adapter("bash", "printf '%s\\n' '" + stop_line("completed", "Fix it") + "'\nsleep 1\n");
  ASSERT_TRUE(start_and_wait(intent("R", "write-A", "bash")));
  auto row = ledger("write-A").value();
  EXPECT_EQ(row.status, "completed");
  EXPECT_EQ(row.phase, "cleaned");
  EXPECT_FALSE(row.needs_user_action_reason);
  auto types = types_for("write-A");
  // The acknowledgement still comes before the exit, even though it was the stop line that ended
  // the run.
  EXPECT_EQ(std::vector<std::string>(types.end() - 2, types.end()), (std::vector<std::string>{"finalize_ack", "exit"}));
}

// ---- The snapshot -------------------------------------------------------------------------------

agents::AgentRunSnapshot snapshot_of(agents::AgentRunState& state) {
  return agents::build_finalize_snapshot(state, "node-1", 5'000).value();
}

TEST(AgentFinalizeSnapshot, StatusReasonTokensAndLatency) {
  agents::AgentRunState state({}, 0);
  state.context.run_id = "R";
  // The reason is trimmed and then cut to 500 characters, so of the 600 letters 500 remain and the
  // accented one is gone. With no terminal status set, having a reason is enough to make the run
  // "failed".
  state.failure_reason = "  " + std::string(600, 'x') + "\u00e9 ";
  auto failed = snapshot_of(state);
  EXPECT_EQ(failed.status, "failed");
  EXPECT_EQ(failed.execution_data["failure_reason"], std::string(500, 'x'));
  EXPECT_FALSE(agents::build_finalize_snapshot(state, "node-1", 0));  // once only

  agents::AgentRunState cancelled({}, 0);
  cancelled.cancel_requested = true;
  cancelled.stop_reason = "user stop";
  EXPECT_EQ(snapshot_of(cancelled).status, "cancelled");
  // The status worked out for the snapshot is also written back to the state.
  EXPECT_EQ(cancelled.terminal_status, "cancelled");
  // A fresh state is assigned to the same variable because the helper needs an lvalue. With no
  // failure recorded, the key is left out rather than stored empty.
  EXPECT_FALSE(snapshot_of(cancelled = agents::AgentRunState({}, 0)).execution_data.contains("failure_reason"));

  struct Tokens {
    Json usage;
    std::optional<int64_t> input, output, total;
  };
  // In the first case 10 + 5 gives the total of 15. In the second, an input_tokens that is not a
  // number hides the usable prompt_tokens, so nothing is known. In the third, 2.5 is no whole
  // number and is ignored, and the total becomes 1 + 2 = 3.
  for (const auto& t : std::vector<Tokens>{
           {{{"prompt_tokens", 10}, {"completion_tokens", 5}}, 10, 5, 15},
           {{{"input_tokens", "x"}, {"prompt_tokens", 10}}, std::nullopt, std::nullopt, std::nullopt},
           {{{"total_tokens", 2.5}, {"input_tokens", 1}, {"output_tokens", 2}}, 1, 2, 3},
       }) {
    // Each case needs a new state, since a state gives only one snapshot.
    agents::AgentRunState run({}, 0);
    run.terminal_status = "completed";
    run.usage = t.usage;
    auto s = snapshot_of(run);
    EXPECT_EQ(s.input_tokens, t.input) << t.usage.dump();
    EXPECT_EQ(s.output_tokens, t.output) << t.usage.dump();
    EXPECT_EQ(s.total_tokens, t.total) << t.usage.dump();
  }

  // The summary counts from the click at 1000: text first seen at 1250 gives 250. A mark at 900
  // lies before the click and is left out rather than given as -100.
  for (auto [first, summary] : {std::pair{1250, Json{{"first_visible_text_rendered", 250}}}, {900, Json::object()}}) {
    agents::AgentRunState run({}, 0);
    run.latency_trace.marks = {{"send_clicked", {{"ts", 1000}}}, {"first_visible_text_rendered", {{"ts", first}}}};
    EXPECT_EQ(snapshot_of(run).execution_data["latency_trace"]["summary_ms"], summary);
  }
  // A run without marks gets no latency trace at all. A meta that is not an object is replaced by
  // an empty one, so later code can add keys to it.
  agents::AgentRunState quiet({}, 0);
  quiet.context.execution_data = Json{{"meta", "not an object"}};
  auto s = snapshot_of(quiet);
  EXPECT_FALSE(s.execution_data.contains("latency_trace"));
  EXPECT_EQ(s.execution_data["meta"], Json::object());
}

// The snapshot takes the run's text and timeline rather than copying them; a failed attempt gives
// them back, so that the next attempt builds the same snapshot with whatever was folded since.
TEST(AgentFinalizeSnapshot, TakesTheTextAndTimelineAndGivesThemBackAfterAFailure) {
  agents::AgentRunState state({}, 0);
  state.terminal_status = "completed";
  // Goes through the real fold, so the text and the timeline item grow together as they do in a
  // live run.
  auto delta = [&](const std::string& text) {
    agents::update_run_state_from_event(state, Json{{"type", "message_delta"}, {"delta", text}}, 10);
  };
  delta("Hello ");
  delta("world");
  // Two left-out standard-error lines make the snapshot append a summary item to the timeline.
  state.stderr_left_out = 2;
  auto first = snapshot_of(state);
  EXPECT_EQ(first.content, "Hello world");
  const Json timeline = first.execution_data["timeline"];
  ASSERT_EQ(timeline.size(), 2u);  // the message and the standard-error summary
  EXPECT_EQ(timeline[0]["content"], "Hello world");
  // The text and timeline now belong to the snapshot, so the state must be left empty.
  EXPECT_EQ(state.text, "");
  EXPECT_TRUE(state.timeline.empty());

  delta("!");  // folded while the attempt ran
  // The text taken earlier goes in front of what was folded since: "Hello world" and then "!".
  // Putting it behind would turn the message around.
  agents::give_back_finalize_snapshot(state, first);
  // Clearing the flag is what lets the next attempt build a snapshot at all.
  EXPECT_FALSE(state.finalized);
  EXPECT_EQ(state.text, "Hello world!");
  auto second = snapshot_of(state);
  EXPECT_EQ(second.content, "Hello world!");
  // Still two items: the later delta is joined to the message it continues, and the summary is not
  // added a second time.
  ASSERT_EQ(second.execution_data["timeline"].size(), 2u);
  EXPECT_EQ(second.execution_data["timeline"][0]["content"], "Hello world!");
  EXPECT_EQ(second.execution_data["timeline"][1], timeline[1]);

  // A final content is taken, and given back, as the final content.
  agents::AgentRunState stopped({}, 0);
  // This run has a final content and no deltas. It must come back in final_content and not in the
  // streamed text, or the next snapshot would lose its source.
  agents::update_run_state_from_event(
      stopped, Json{{"type", "provider_stop"}, {"provider_status", "completed"}, {"final_content", "Done."}}, 10);
  auto taken = snapshot_of(stopped);
  EXPECT_EQ(taken.content, "Done.");
  agents::give_back_finalize_snapshot(stopped, taken);
  EXPECT_EQ(stopped.final_content, "Done.");
  EXPECT_EQ(snapshot_of(stopped).content, "Done.");
}

TEST(AgentFinalizeInsights, CandidatesFromTheFinalText) {
  struct Case {
    std::string text;
    size_t count;
  };
  // An array is found even with prose around it, and twelve entries are cut to eight. In an
  // object, "candidates" is taken before "insights", so one entry wins over two. A closing bracket
  // before the opening one encloses nothing and yields no candidates.
  const std::vector<Case> cases = {
      {"Here you go: [{\"a\":1},{\"b\":2}] hope it helps", 2},
      {"[1,2,3,4,5,6,7,8,9,10,11,12]", 8},
      {R"({"insights": [1, 2, 3]})", 3},
      {R"({"candidates": [1], "insights": [1, 2]})", 1},
      {"] nothing [", 0},
      {"no json at all", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(agents::insight_candidates_for_snapshot(c.text).size(), c.count) << c.text;
}

// A completed insight run hands its candidates to the insight store: they are scored and stored,
// the best one is surfaced and mirrored, and the finalisation logs the counts.
TEST_F(AgentFinalize, AnInsightRunStoresItsCandidates) {
  // The first candidate has an id and all its scores; the second has only a short claim. Both must
  // be stored, but only the first may be surfaced.
  const std::string candidates = common::to_compact(Json::array(
      {Json{{"id", "idea-1"}, {"claim", "The upload retries forget the last chunk offset"}, {"relevance", 0.9},
            {"novelty", 0.8}, {"actionability", 0.8}, {"timing", 0.8}, {"confidence", 0.8}, {"risk", 0.2}},
       Json{{"claim", "be careful"}}}));
  auto in = intent("R", "insight-A", "echo", {stop_line("completed", candidates)});
  // The flag in the meta is what makes this an insight run, and the parent id names the node the
  // insights belong to. The assignment replaces whatever meta the intent had.
  in.run_context.execution_data["meta"] = {{"quillbay_insight_run", true}, {"insight_parent_node_id", "U"}};
  ASSERT_TRUE(start_and_wait(std::move(in)));
  auto stored = store->read([](db::ReadTx& tx) -> Result<std::string> {
    auto stmt = TRY(tx.conn().prepare("SELECT group_concat(id || ':' || status, ' ') FROM "
                                      "(SELECT id, status FROM insight_candidates ORDER BY status DESC)"));
    TRY(stmt.step());
    // group_concat over no rows yields null, which is read as an empty text, so a run that stored
    // nothing fails on the search below and not here.
    return stmt.optional_text(0).value_or("");
  });
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_NE(stored->find("idea-1:surfaced"), std::string::npos) << *stored;
  // The logged counts cover both candidates, including the one that was stored without being
  // surfaced.
  EXPECT_NE(backend_log().find("[INSIGHTS] event=background_candidates_persisted node_id=insight-A candidates=2 "
                               "surfaced=1"),
            std::string::npos);
}

}  // namespace
