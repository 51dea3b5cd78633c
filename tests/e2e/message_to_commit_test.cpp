// A message becomes a committed agent run, end to end: set-up by commands, a Codex run and a Claude
// run that each end in a commit on the base, a failing provider, and a crash of the application in
// the middle of a Codex run that the next start resumes and completes. Every run's journal is
// checked to be gap-free.
#include "e2e_fixture.h"
#include "support/process_probe.h"
#include "support/responses_model_server.h"

namespace e2e {
namespace {

using test_support::ResponsesModelServer;

std::vector<std::string> event_types(const std::vector<Json>& events) {
  std::vector<std::string> out;
  for (const Json& e : events) out.push_back(e.value("type", ""));
  return out;
}

// Whether wanted occurs in order (not necessarily adjacent) within types.
::testing::AssertionResult in_order(const std::vector<std::string>& types, const std::vector<std::string>& wanted) {
  size_t at = 0;
  for (const std::string& w : wanted) {
    while (at < types.size() && types[at] != w) ++at;
    if (at == types.size()) {
      std::string seen;
      for (const auto& t : types) seen += t + " ";
      return ::testing::AssertionFailure() << "\"" << w << "\" missing or out of order in: " << seen;
    }
    ++at;
  }
  return ::testing::AssertionSuccess();
}

// A Messages API stand-in for the Claude runs: the main turn gets a Bash tool use that writes
// claude.txt, then (once the tool result is in) a closing text; the label request (no tools) gets
// a short label.
model_server::Reply claude_turn(const model_server::Request& r) {
  if (r.path.rfind("/v1/messages", 0) != 0 || r.path.find("count_tokens") != std::string::npos)
    return {200, "application/json", R"({"input_tokens":3})"};
  if (!r.body.is_object() || !r.body.value("stream", false))
    return {200, "application/json",
            R"({"id":"msg_x","type":"message","role":"assistant","model":"mock","content":[{"type":"text","text":"ok"}],"stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":1,"output_tokens":1}})"};
  const bool has_tools = r.body.contains("tools") && r.body["tools"].is_array() && !r.body["tools"].empty();
  if (!has_tools) return model_server::messages_text("Claude file written");
  if (r.raw_body.find("tool_result") != std::string::npos) return model_server::messages_text("Wrote claude.txt.", 2);
  return model_server::messages_stream(
      {{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "Bash"}, {"input", {{"command", "echo from-claude > claude.txt"}, {"description", "Write claude.txt"}}}},
      "tool_use", 1);
}

// The set-up by commands alone: a workspace without cloud backup, a thread, and both key profiles,
// each of which the readiness check makes "ready" offline.
TEST_F(EndToEnd, SetUpByCommands) {
  answer_claude_with(claude_turn);
  ResponsesModelServer openai(Json::array({Json{{"items", Json::array({Json{{"say", "ok"}}})}}}));
  write_codex_config(openai.base_url());
  auto session = open_session();
  create_workspace(*session);
  Json workspaces = session->call("list_local_workspaces", {{"currentUserId", kUser}, {"activeCloudAccountId", nullptr}});
  bool found = false;
  for (const Json& w : workspaces)
    if (w.value("id", "") == workspace_id) {
      found = true;
      EXPECT_EQ(w["cloudBackupEnabled"], false) << w.dump();
      EXPECT_EQ(w["localRepoPath"], repo_path);
    }
  EXPECT_TRUE(found) << workspaces.dump();

  const std::string codex = codex_profile(*session);
  const std::string claude = claude_profile(*session);
  ASSERT_FALSE(codex.empty());
  ASSERT_FALSE(claude.empty());
  // The readiness checks left both "ready" in the store, offline.
  size_t ready = 0;
  for (const Json& p : session->call("list_login_profiles", Json::object()))
    if ((p["id"] == codex || p["id"] == claude) && p["status"] == "ready") ++ready;
  EXPECT_EQ(ready, 2u);
  // The Claude check reached the stand-in's Messages API with the profile's key.
  size_t asked = 0;
  for (const auto& r : claude_requests())
    if (r.path.starts_with("/v1/messages")) {
      ++asked;
      EXPECT_EQ(r.api_key, kClaudeKey) << r.path;
    }
  EXPECT_GT(asked, 0u);
  EXPECT_EQ(session->finish(), 0) << session->stderr_text();
}

// A Codex run: the model runs a command that writes agent.txt, then gives the structured answer;
// the run ends in commit C on P, recorded on the node and its ref, with the worktree gone.
TEST_F(EndToEnd, CodexRunEndsInACommit) {
  const std::string answer = structured_answer("Added agent.txt.", "feat: add agent file", "Agent file added");
  ResponsesModelServer openai(Json::array({Json{{"items", Json::array({Json{{"exec", "echo from-agent > agent.txt"}}})}},
                                           Json{{"chunk", 6}, {"items", Json::array({Json{{"say", answer}}})}}}));
  write_codex_config(openai.base_url());
  auto session = open_session();
  create_workspace(*session);
  const std::string profile = codex_profile(*session);
  ASSERT_FALSE(profile.empty());

  const Message m("codex");
  Json launched = session->call(
      "launch_agent_message",
      {{"request", launch_request(m, "codex", profile, "Add agent.txt", "full-access", std::string("mock-model"))}}, 120s);
  ASSERT_TRUE(launched.is_object());
  EXPECT_EQ(launched["runId"], m.run_id);
  EXPECT_EQ(launched["assistantNodeId"], m.assistant_node);
  EXPECT_EQ(launched["existing"], false);

  Json ack = session->wait_for_agent_event(m.assistant_node, "finalize_ack", 180s);
  Json exit = session->wait_for_agent_event(m.assistant_node, "exit", 60s);
  EXPECT_EQ(ack["commit_created"], true) << ack.dump();
  EXPECT_EQ(exit.value("data", ""), "Process finished with code 0") << exit.dump();
  const auto types = event_types(session->agent_events(m.assistant_node));
  EXPECT_TRUE(in_order(types, {"session", "tool_use", "tool_result", "message_delta", "provider_stop"}));
  EXPECT_TRUE(in_order(types, {"provider_stop", "finalize_progress", "finalize_ack"}));
  EXPECT_EQ(session->finish(), 0) << session->stderr_text();

  auto check = open_session();
  const auto [ledger, n, commit] = expect_completed_run(*check, m.assistant_node);
  ASSERT_FALSE(commit.empty());
  EXPECT_EQ(n["content"], "Added agent.txt.");
  EXPECT_EQ(n["aiLabel"], "Agent file added");
  EXPECT_EQ(ledger["outputCommitSha"], commit);
  EXPECT_EQ(ack["output_commit_sha"], commit);
  EXPECT_EQ(git({"show", commit + ":agent.txt"}), "from-agent");
  EXPECT_EQ(git({"log", "-1", "--format=%s", commit}), "feat: add agent file");
  EXPECT_EQ(git({"rev-parse", commit + "^"}), base_commit);
  EXPECT_EQ(git({"rev-parse", "refs/quillbay/nodes/" + m.assistant_node}), commit);
  EXPECT_EQ(git({"branch", "--list", "quillbay/*"}), "");
  EXPECT_EQ(git({"worktree", "list", "--porcelain"}).find("worktree", 1), std::string::npos)
      << git({"worktree", "list", "--porcelain"});

  Json graph = check->call("list_local_commit_graph", {{"workspaceId", workspace_id}});
  EXPECT_NE(graph.dump().find(commit), std::string::npos) << graph.dump().substr(0, 2000);
  expect_gap_free_journal(*check, m);
  EXPECT_EQ(check->finish(), 0) << check->stderr_text();

  const auto headers = openai.request_headers();
  ASSERT_FALSE(headers.empty());
  for (const auto& h : headers) EXPECT_EQ(h.count("authorization") ? h.at("authorization") : "", std::string("Bearer ") + kCodexKey);
}

// A provider that refuses the request ends the run "failed" with the provider's text, and no commit.
TEST_F(EndToEnd, ProviderRefusalFailsTheRun) {
  const std::string refusal = "The model `mock-model` is not available to this key.";
  ResponsesModelServer openai(Json::array({Json{{"status", 400}, {"message", refusal}}}));
  write_codex_config(openai.base_url());
  auto session = open_session();
  create_workspace(*session);
  const std::string profile = codex_profile(*session);
  ASSERT_FALSE(profile.empty());

  const Message m("refused");
  ASSERT_TRUE(session
                  ->call("launch_agent_message",
                         {{"request", launch_request(m, "codex", profile, "Add a file", "full-access", std::string("mock-model"))}}, 120s)
                  .is_object());
  Json ack = session->wait_for_agent_event(m.assistant_node, "finalize_ack", 180s);
  EXPECT_EQ(ack["commit_created"], false) << ack.dump();
  EXPECT_EQ(session->finish(), 0) << session->stderr_text();

  auto check = open_session();
  Json ledger = check->call("get_agent_run_ledger", {{"assistantNodeId", m.assistant_node}});
  EXPECT_EQ(ledger["status"], "failed") << ledger.dump();
  EXPECT_EQ(ledger["outputCommitSha"], nullptr);
  Json n = node(*check, m.assistant_node);
  EXPECT_EQ(n["status"], "failed") << n.dump();
  EXPECT_EQ(n["output_commit_sha"], nullptr);
  EXPECT_NE(n["execution_data"].value("failure_reason", "").find(refusal), std::string::npos) << n.dump();
  EXPECT_EQ(git({"rev-parse", "main"}), base_commit);
  // The agent branch's tip is archived as it was: the base, with no commit of the run.
  EXPECT_EQ(git({"rev-parse", "refs/quillbay/nodes/" + m.assistant_node}), base_commit);
  expect_gap_free_journal(*check, m);
  EXPECT_EQ(check->finish(), 0) << check->stderr_text();
}

// A Claude run in "safe-write": a Bash tool use writes claude.txt; the run ends in a commit on P.
TEST_F(EndToEnd, ClaudeRunEndsInACommit) {
  answer_claude_with(claude_turn);
  auto session = open_session();
  create_workspace(*session);
  const std::string profile = claude_profile(*session);
  ASSERT_FALSE(profile.empty());

  const Message m("claude");
  ASSERT_TRUE(session
                  ->call("launch_agent_message",
                         {{"request", launch_request(m, "claude", profile, "Add claude.txt", "safe-write", std::nullopt)}}, 120s)
                  .is_object());
  Json ack = session->wait_for_agent_event(m.assistant_node, "finalize_ack", 180s);
  EXPECT_EQ(ack["commit_created"], true) << ack.dump();
  const auto types = event_types(session->agent_events(m.assistant_node));
  EXPECT_TRUE(in_order(types, {"session", "tool_use", "tool_result", "provider_stop", "finalize_ack"}));
  EXPECT_EQ(session->finish(), 0) << session->stderr_text();

  auto check = open_session();
  const auto [ledger, n, commit] = expect_completed_run(*check, m.assistant_node);
  ASSERT_FALSE(commit.empty());
  EXPECT_EQ(git({"show", commit + ":claude.txt"}), "from-claude");
  EXPECT_EQ(git({"rev-parse", commit + "^"}), base_commit);
  EXPECT_EQ(git({"rev-parse", "refs/quillbay/nodes/" + m.assistant_node}), commit);
  expect_gap_free_journal(*check, m);
  EXPECT_EQ(check->finish(), 0) << check->stderr_text();

  // The stand-in's Messages API was asked with the profile's key, every time.
  size_t asked = 0;
  for (const auto& r : claude_requests())
    if (r.path.starts_with("/v1/messages")) {
      ++asked;
      EXPECT_EQ(r.api_key, kClaudeKey) << r.path;
    }
  EXPECT_GE(asked, 2u) << "the tool use and the closing answer";
}

// The application dies (kill -9) while the model holds its answer after a command that committed
// one file and wrote another. The next start stops the orphaned adapter group, resumes the run on
// its provider thread (the model sees the earlier output and the continue prompt), and completes
// it: the output commit sits on the agent's own commit and holds the second file.
TEST_F(EndToEnd, CrashedRunResumesAndCompletes) {
  const std::string answer = structured_answer("Both files are in.", "feat: add two files", "Two files");
  ResponsesModelServer openai(Json::array(
      {Json{{"items", Json::array({Json{{"exec", "echo one > one.txt && git add one.txt && git commit -qm \"agent: one\" && echo two > two.txt"}}})}},
       Json{{"delay_ms", 120000}, {"items", Json::array({Json{{"say", answer}}})}},
       Json{{"items", Json::array({Json{{"say", answer}}})}}}));
  write_codex_config(openai.base_url());
  const Message m("crash");
  pid_t adapter_group = 0;
  Json pre_crash_tool_use;
  {
    auto session = open_session();
    create_workspace(*session);
    const std::string profile = codex_profile(*session);
    ASSERT_FALSE(profile.empty());
    ASSERT_TRUE(session
                    ->call("launch_agent_message",
                           {{"request", launch_request(m, "codex", profile, "Add two files", "full-access", std::string("mock-model"))}},
                           120s)
                    .is_object());
    pre_crash_tool_use = session->wait_for_agent_event(m.assistant_node, "tool_use", 120s);
    // Emitted events are journalled first: once the page saw the tool result, the journal holds it.
    ASSERT_FALSE(session->wait_for_agent_event(m.assistant_node, "tool_result", 120s).is_null());
    ASSERT_TRUE(openai.wait_for_requests(2, 60s)) << "the model's second request (the held one)";
    Json ledger = session->call("get_agent_run_ledger", {{"assistantNodeId", m.assistant_node}});
    ASSERT_TRUE(ledger["pid"].is_number()) << ledger.dump();
    adapter_group = static_cast<pid_t>(ledger["pid"].get<int64_t>());
    adapter_groups.push_back(adapter_group);
    session->kill_hard();
  }
  ASSERT_FALSE(test_support::group_gone(adapter_group)) << "the adapter outlives the crash";

  auto restarted = open_session();
  const bool orphan_stopped = test_support::group_gone_within(adapter_group);
  EXPECT_TRUE(orphan_stopped) << "the orphaned adapter group " << adapter_group;
  // Gone: its number may be reused by then, so the tear-down must not touch it.
  if (orphan_stopped) adapter_groups.clear();
  Json ack = restarted->wait_for_agent_event(m.assistant_node, "finalize_ack", 180s);
  EXPECT_EQ(ack["commit_created"], true) << ack.dump();
  EXPECT_EQ(restarted->finish(), 0) << restarted->stderr_text();

  const auto bodies = openai.request_bodies();
  ASSERT_GE(bodies.size(), 3u);
  const std::string resumed_text = test_support::request_text(bodies[2]);
  EXPECT_NE(resumed_text.find("Continue the interrupted run."), std::string::npos) << resumed_text;
  EXPECT_NE(bodies[2].dump().find("call_0_0"), std::string::npos) << "the earlier command's output";

  auto check = open_session();
  const auto [ledger, n, commit] = expect_completed_run(*check, m.assistant_node);
  ASSERT_FALSE(commit.empty());
  EXPECT_EQ(git({"log", "-1", "--format=%s", commit + "^"}), "agent: one");
  EXPECT_EQ(git({"rev-parse", commit + "^^"}), base_commit);
  EXPECT_EQ(git({"show", commit + ":two.txt"}), "two");
  EXPECT_EQ(n["execution_data"]["files_changed"], Json::array({"one.txt", "two.txt"})) << n["execution_data"].dump();
  const std::string tool_id = pre_crash_tool_use.value("id", "");
  ASSERT_FALSE(tool_id.empty()) << pre_crash_tool_use.dump();
  EXPECT_NE(n["execution_data"]["timeline"].dump().find("\"" + tool_id + "\""), std::string::npos)
      << "the timeline keeps the tool use from before the crash: " << n["execution_data"]["timeline"].dump().substr(0, 3000);
  // The journal records the resume, once, after the pre-crash tool result.
  Json events = check->call("replay_agent_run_events", {{"runId", m.run_id}});
  int resumes = 0;
  bool tool_result_before = false, seen_tool_result = false;
  for (const Json& e : events) {
    if (e["eventType"] == "tool_result") seen_tool_result = true;
    if (e["eventType"] == "agent:lifecycle" && e["phase"] == "resuming_provider_thread") {
      ++resumes;
      tool_result_before = seen_tool_result;
    }
  }
  EXPECT_EQ(resumes, 1) << events.dump().substr(0, 3000);
  EXPECT_TRUE(tool_result_before);
  expect_gap_free_journal(*check, m);
  EXPECT_EQ(check->finish(), 0) << check->stderr_text();
}

}  // namespace
}  // namespace e2e
