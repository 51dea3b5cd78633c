// The orchestration tools end to end: real bash-adapter runs (the real script on the packed node)
// whose commands call the MCP server with their run's own secret, answered by the real thread
// control over the real run registry, with the application's own stop and watchdog hold.
#include <gtest/gtest.h>

#include <chrono>

#include "agents/activity_hold.h"
#include "agents/run_start_fixture.h"
#include "agents/stop.h"
#include "db/workspaces/threads.h"
#include "thread_control/thread_control_service.h"
#include "mcp/mcp_fixture.h"
#include "mcp/tool_families.h"
#include "scripts/script_harness.h"

namespace {

using namespace mcp_test;

// Drives real bash agent runs against a live MCP server and checks what the orchestration tools
// answer them. SetUp links the parts in order: the adapter program, the seams into the registry,
// the thread row t1 and then the server. A test writes its assistant nodes, starts the controlled
// runs before the run that names them, and waits until the registry has no run in flight. The
// scripts post their tool calls with curl and leave the answers in files, so the checks read files
// and the store after the runs have ended.
class McpOrchestrationRuns : public run_start_test::RunStartFixture {
 protected:
  void SetUp() override {
    RunStartFixture::SetUp();
    std::string skip, failure;
    const fs::path node = script_harness::real_install("node", &skip, &failure);
    if (!skip.empty()) GTEST_SKIP() << skip;
    ASSERT_TRUE(failure.empty()) << failure;
    adapters["bash"] = agents::AdapterProgram{(node / "bin/node").string(),
                                              {script_harness::script_source("bash-adapter.cjs").string()}};
    thread_control::ThreadControlSeams seams;
    std::weak_ptr<agents::AgentState> weak = registry;
    // This seam captures the fixture itself and reads its store and registry at call time, so the
    // server has to stop before the fixture goes; TearDown keeps that order.
    seams.stop_agent_with_descendants = [this](std::string_view target) {
      return agents::stop_agent_with_descendants(store.get(), *registry, target);
    };
    // The hold seam keeps a weak reference: once the registry is gone, lock() fails and the caller
    // gets null in place of a hold.
    seams.hold_run_activity = [weak](std::string_view node) -> std::shared_ptr<void> {
      auto state = weak.lock();
      if (!state) return nullptr;
      return std::make_shared<agents::RunActivityHold>(agents::hold_run_activity(*state, node));
    };
    auto control = std::make_shared<thread_control::ThreadControlDeps>();
    control->store = store;
    control->registry = registry;
    control->seams = std::move(seams);
    control->waiters = thread_control::start_activity_waiters(app, registry);
    db::ThreadSessionPayload thread;
    thread.id = "t1";
    thread.workspace_id = "ws-1";
    thread.status = "active";
    ASSERT_TRUE(store->write([&](db::Tx& tx) { return db::workspaces::local_first_create_thread_session(tx, "user-1", thread); }));
    mcp::McpServerOptions options;
    options.tools = std::make_shared<mcp::ToolTable>(mcp::build_tool_table());
    server = mcp::start_mcp_server(app, {app.try_state<app::McpContext>(), {store, std::move(control)}},
                                   std::move(options));
    ASSERT_TRUE(server);
  }
  // The server is still null when SetUp skipped or failed early, because googletest runs TearDown
  // in those cases too.
  void TearDown() override {
    if (server) server->stop();
    RunStartFixture::TearDown();
  }

  // An assistant node of thread t1, started by the given controller.
  void assistant(const std::string& id, const std::string& controller = "") {
    Json payload{{"id", id}, {"role", "assistant"}, {"workspaceId", "ws-1"}, {"threadId", "t1"}, {"parentId", "U"},
                 {"content", ""}};
    if (!controller.empty()) payload["controlled_by_node_id"] = controller;
    ASSERT_TRUE(store->write(
        [&](db::Tx& tx) { return db::nodes::upsert_local_node(tx, id, "ws-1", common::to_compact(payload)); }));
  }
  // Starts the node's run; a run that a controller started says so in its meta, as a delegated
  // launch's does, which keeps the node's controller through the run's own writes.
  void start(const std::string& node, const std::string& script, const std::string& controller = "") {
    auto in = intent("run-" + node, node, "bash", {"--permission-mode", "full-access", script});
    if (!controller.empty()) in.run_context.execution_data["meta"] = {{"controlled_by_node_id", controller}};
    auto started = agents::start_agent_run_internal(app, agents::run_deps_of(app), std::move(in));
    ASSERT_TRUE(started) << started.error();
  }

  std::shared_ptr<mcp::McpServer> server;
};

// A shell command that posts one tool call with the run's secret and writes the answer to a file.
std::string post(const std::string& tool, const Json& arguments, int id, const fs::path& answer) {
  const std::string body = common::to_compact(
      Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", arguments}}}});
  // The body stands in single quotes for the shell, so the arguments must not contain a single
  // quote. The token and URL stand in double quotes and expand inside the run, from its own
  // environment. The closing semicolon lets calls be joined into one script that goes on after a
  // failed curl.
  return "curl -sS --max-time 120 -H 'Content-Type: application/json' -H \"Authorization: Bearer $QUILLBAY_MCP_TOKEN\" "
         "--data '" + body + "' \"$QUILLBAY_MCP_URL\" > '" + answer.string() + "'; ";
}

// Unwraps the tool's own JSON from the first content block: a text of {"created":true} comes back
// as that object. A file that is not JSON comes back under "unreadable", and an answer without
// content or with plain text comes back whole, so a failed check prints what arrived.
Json answer_in(const fs::path& file) {
  auto response = common::parse_json(read_file(file));
  if (!response) return Json{{"unreadable", read_file(file)}};
  const Json& content = (*response)["result"]["content"];
  if (!content.is_array() || content.empty()) return *response;
  return common::parse_json(content[0].value("text", "")).value_or(*response);
}

TEST_F(McpOrchestrationRuns, ARunSpawnsWaitsForAndStopsTheRunsItStarted) {
  const fs::path out = dir / "out";
  fs::create_directories(out);
  assistant("orch");
  assistant("echo-child", "orch");
  assistant("sleeper", "orch");
  start("sleeper", "sleep 300", "orch");
  start("echo-child", "echo hello", "orch");
  start("orch", post("spawn_thread", {{"title", "Side work"}}, 1, out / "spawn") +
                    post("wait_for_agents", {{"assistant_node_ids", {"echo-child"}}}, 2, out / "wait") +
                    post("show_thread", Json::object(), 3, out / "show") +
                    post("stop_agent", {{"assistant_node_id", "sleeper"}, {"reason", "not needed"}}, 4, out / "stop"));
  // The sleeper's script lasts 300 seconds and this wait 120, so the registry goes idle in time
  // only if stop_agent really ended that run.
  ASSERT_TRUE(registry->runs_in_flight.wait_idle_for(std::chrono::seconds(120)));

  Json spawned = answer_in(out / "spawn");
  EXPECT_EQ(spawned["created"], true) << spawned;
  // The call passed just a title; the parent is the node of the run that made the call.
  EXPECT_EQ(spawned["parentNodeId"], "orch") << spawned;
  Json waited = answer_in(out / "wait");
  EXPECT_EQ(waited["completed"], true) << waited << backend_log();
  EXPECT_EQ(waited["agents"][0]["assistantNodeId"], "echo-child") << waited;
  EXPECT_EQ(waited["agents"][0]["running"], false) << waited;
  Json shown = answer_in(out / "show");
  EXPECT_EQ(shown["threadId"], "t1") << shown;
  const std::string tree = shown.value("tree", "");
  EXPECT_NE(tree.find("(echo-child)"), std::string::npos) << tree;
  EXPECT_NE(tree.find("(sleeper)"), std::string::npos) << tree;
  Json stopped = answer_in(out / "stop");
  EXPECT_EQ(stopped["action"], "stop") << stopped;
  // The orchestrating run and the finished echo-child must not appear among the stopped nodes.
  EXPECT_EQ(stopped["stoppedAssistantNodeIds"], Json::array({"sleeper"})) << stopped;
  auto sleeper = ledger("sleeper");
  ASSERT_TRUE(sleeper);
  EXPECT_NE(sleeper->status, "running");
}

}  // namespace
