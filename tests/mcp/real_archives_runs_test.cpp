// Real agent runs calling the MCP server with the secret their run was given: a bash-adapter run
// (the real script on the packed node) whose prompt calls the server with curl, refused once the
// run has ended; and the real Codex app-server at its pinned version, driven by the tests' Responses
// API stand-in into calling a tool, which reaches the server with the run's bearer.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "agents/run_start_fixture.h"
#include "codex_adapter/adapter_run.h"
#include "mcp/mcp_fixture.h"
#include "mcp/tool_args.h"
#include "scripts/script_harness.h"
#include "support/responses_model_server.h"

namespace {

using namespace mcp_test;

// show_output and list_prompt_templates answer with their caller; each call's caller is kept.
struct CallerTools {
  // Guards callers: the server's handlers append to it while the test's thread reads it through
  // seen().
  std::mutex mutex;
  std::vector<app::McpCaller> callers;

  // The handlers capture this object, so it has to outlive the server that holds the table. The
  // answer text carries the caller back to the client, for example "templates for
  // run-bash/node-bash/ws-1", with "-" where the caller has no workspace.
  mcp::ToolTable table() {
    mcp::ToolTable tools;
    for (const char* name : {"show_output", "list_prompt_templates"})
      tools.add_blocking(name, [this](const mcp::ToolCall& call) -> mcp::ToolOutcome {
        std::lock_guard lock(mutex);
        callers.push_back(call.caller);
        return mcp::tool_text_result("templates for " + call.caller.run_id + "/" + call.caller.node_id + "/" +
                                     call.caller.workspace_id.value_or("-"));
      });
    return tools;
  }
  // Returns a copy made under the lock, so a test can index the result while handlers may still be
  // adding callers.
  std::vector<app::McpCaller> seen() {
    std::lock_guard lock(mutex);
    return callers;
  }
};

// Joins the run-start fixture to a server with the CallerTools table, so that one test can follow
// a secret from the run's environment to the caller a handler sees. The server gets the store but
// no thread control, which neither of its two tools needs.
class McpAuthBashRun : public run_start_test::RunStartFixture {
 protected:
  void SetUp() override {
    RunStartFixture::SetUp();
    std::string skip, failure;
    const fs::path node = script_harness::real_install("node", &skip, &failure);
    if (!skip.empty()) GTEST_SKIP() << skip;
    ASSERT_TRUE(failure.empty()) << failure;
    adapters["bash"] = agents::AdapterProgram{(node / "bin/node").string(),
                                              {script_harness::script_source("bash-adapter.cjs").string()}};
    mcp::McpServerOptions options;
    options.tools = std::make_shared<mcp::ToolTable>(tools.table());
    server = mcp::start_mcp_server(app, {app.try_state<app::McpContext>(), {store}}, std::move(options));
    ASSERT_TRUE(server);
  }
  void TearDown() override {
    if (server) server->stop();
    RunStartFixture::TearDown();
  }

  // Declared before the server: members are destroyed in reverse order, so the fixture lets go of
  // the server before the object its handlers point to.
  CallerTools tools;
  std::shared_ptr<mcp::McpServer> server;
};

TEST_F(McpAuthBashRun, ARunCallsWithItsSecretAndIsRefusedOnceItHasEnded) {
  const fs::path out = dir / "out";
  fs::create_directories(out);
  const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"show_output"}})";
  // The first command splits curl's output: -o puts the body in "answer", while -w prints the
  // status code to standard output, which is redirected to "status". The second saves the secret
  // with printf %s, without a newline, so that the test can send it again unchanged.
  const std::string script = "curl -sS -o '" + (out / "answer").string() + "' -w '%{http_code}' -H 'Content-Type: application/json' " +
                             "-H \"Authorization: Bearer $QUILLBAY_MCP_TOKEN\" --data '" + call + "' \"$QUILLBAY_MCP_URL\" > '" +
                             (out / "status").string() + "'; printf %s \"$QUILLBAY_MCP_TOKEN\" > '" + (out / "token").string() + "'";
  auto started = start_and_wait(intent("run-bash", "node-bash", "bash", {"--permission-mode", "full-access", script}));
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(read_file(out / "status"), "200") << backend_log();
  EXPECT_EQ(read_file(out / "answer"),
            R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"templates for run-bash/node-bash/ws-1","type":"text"}]}})");
  ASSERT_EQ(tools.seen().size(), 1u);
  // The request body names no run, node or workspace, so these three values came from the secret.
  EXPECT_EQ(tools.seen()[0], (app::McpCaller{"run-bash", "node-bash", "ws-1"}));

  // The run has left the registry: its secret opens nothing any more.
  const std::string secret = read_file(out / "token");
  // Without this check an empty token file would also lead to a 401 below, and the test would pass
  // without having tried the run's secret.
  ASSERT_TRUE(secret.starts_with("qbmcp_")) << secret;
  // Sends the same call as the run did, now with the node named in the query, which must not open
  // the server in place of a live secret.
  HttpReply after = curl({"-H", "Content-Type: application/json", "-H", "Authorization: Bearer " + secret},
                         server->url() + "?quillbay_node_id=node-bash", call);
  EXPECT_EQ(after.status, 401);
  // The count is still one, so the refused request never reached the handler.
  EXPECT_EQ(tools.seen().size(), 1u);
}

// A structured answer as the model writes it.
std::string structured_answer(const std::string& final_response) {
  return common::to_compact(Json{{"final_response", final_response},
                                 {"commit_subject", nullptr},
                                 {"commit_body", nullptr},
                                 {"ai_label", nullptr},
                                 {"thread_title", nullptr}});
}

// Runs the application binary in its Codex adapter mode against the fixture's server. The
// directories home, tmp and work keep the configuration, temporary files and working directory of
// Codex inside the test's own directory.
class McpAuthCodexRun : public McpServerFixture {
 protected:
  void SetUp() override {
    McpServerFixture::SetUp();
    std::string skip, failure;
    install_ = script_harness::real_install("codex", &skip, &failure);
    if (!skip.empty()) GTEST_SKIP() << skip;
    ASSERT_TRUE(failure.empty()) << failure;
    for (const char* sub : {"home", "tmp", "work"}) fs::create_directories(dir / sub);
    start(tools.table());
  }

  // The secret travels in the environment and not in the argument list; the node id goes both into
  // the arguments and into the server URL's query.
  AdapterRun run_adapter(const std::string& secret, const std::string& node) {
    std::vector<std::string> argv = {QB_APP_PATH, "--quillbay-codex-adapter", "--quillbay-managed-codex-bin",
                                     (install_ / "bin/codex").string(), "--cwd", (dir / "work").string(),
                                     "--model", "mock-model", "--node-id", node, "--permission-mode", "full-access",
                                     "list", "the", "templates"};
    script_harness::ScriptChild child(argv,
                                      {{"CODEX_HOME", (dir / "home").string()},
                                       {"TMPDIR", (dir / "tmp").string()},
                                       {"MOCK_API_KEY", "mock-key"},
                                       {"OPENAI_API_KEY", std::nullopt},
                                       {"CODEX_API_KEY", std::nullopt},
                                       {"QUILLBAY_MCP_URL", url() + "?quillbay_node_id=" + node},
                                       {"MCP_SERVER_URL", std::nullopt},
                                       {"QUILLBAY_MCP_TOKEN", secret}},
                                      dir / "work");
    // Gives the child an end of input at once, so it cannot sit waiting for more on its standard
    // input.
    child.close_stdin();
    const int code = child.wait();
    return AdapterRun::of(code, child.lines(), child.stderr_text());
  }

  CallerTools tools;
  fs::path install_;
};

// Codex offers the server's tools to the model in a namespace of its own, named after the server.
constexpr const char* kCodexToolNamespace = "mcp__quillbay";

TEST_F(McpAuthCodexRun, CodexReachesTheServerWithTheRunsBearer) {
  const std::string secret = issue("run-codex", "node-codex");
  test_support::ResponsesModelServer model(Json::array(
      {Json{{"items", Json::array({Json{{"type", "function_call"},
                                        {"id", "fc_1"},
                                        {"call_id", "call_1"},
                                        {"namespace", kCodexToolNamespace},
                                        {"name", "list_prompt_templates"},
                                        {"arguments", "{}"}}})}},
       Json{{"items", Json::array({Json{{"say", structured_answer("listed")}}})}}}));
  model.write_codex_config(dir / "home");
  AdapterRun run = run_adapter(secret, "node-codex");
  ASSERT_EQ(run.exit_code, 0) << run.dump();

  auto bodies = model.request_bodies();
  ASSERT_GE(bodies.size(), 1u);
  // Checked on the first request, before the model has asked for anything: Codex must already have
  // fetched the tool list from the server.
  EXPECT_NE(common::to_compact(bodies[0]["tools"]).find("list_prompt_templates"), std::string::npos)
      << "the model was offered the server's tools: " << common::to_compact(bodies[0]["tools"]).substr(0, 3000);
  ASSERT_EQ(tools.seen().size(), 1u) << run.dump() << backend_log();
  EXPECT_EQ(tools.seen()[0], (app::McpCaller{"run-codex", "node-codex", "ws-1"}));
  ASSERT_EQ(bodies.size(), 2u);
  // The caller's text has gone full circle: from the handler through the server and Codex into the
  // model's next request.
  EXPECT_NE(test_support::request_text(bodies[1]).find("templates for run-codex/node-codex/ws-1"), std::string::npos)
      << test_support::request_text(bodies[1]);
  EXPECT_NE(backend_log().find("[MCP] POST request: method=initialize"), std::string::npos);
}

TEST_F(McpAuthCodexRun, CodexWithoutALiveSecretGetsNoToolsFromTheServer) {
  test_support::ResponsesModelServer model(Json::array({Json{{"items", Json::array({Json{{"say", structured_answer("alone")}}})}}}));
  model.write_codex_config(dir / "home");
  // This secret has the usual prefix but no issue() call gave it out. One scripted model turn is
  // enough, since no tool call follows.
  AdapterRun run = run_adapter("qbmcp_" + std::string(64, '0'), "node-codex");
  // The server's refusal does not fail the run: Codex still finishes with exit code 0, merely
  // without the tools.
  ASSERT_EQ(run.exit_code, 0) << run.dump();
  auto bodies = model.request_bodies();
  ASSERT_GE(bodies.size(), 1u);
  EXPECT_EQ(common::to_compact(bodies[0]["tools"]).find("list_prompt_templates"), std::string::npos);
  EXPECT_TRUE(tools.seen().empty());
  EXPECT_EQ(backend_log().find("[MCP] POST request"), std::string::npos);
  EXPECT_NE(backend_log().find("[MCP] Refused POST /mcp?quillbay_node_id=node-codex: 401"), std::string::npos);
}

}  // namespace
