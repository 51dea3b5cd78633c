// The orchestration tools through the real endpoint and the real thread-control service: a store
// with workspace w1 of the local user "me" and its thread t1, the orchestrating node "orch" with a
// live session around a real child, the runs c1 and c2 it started, and seams that record the
// watchdog holds a wait takes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "agents/agent_state.h"
#include "agents/node_snapshot.h"
#include "db/workspaces/threads.h"
#include "graph_fixture.h"
#include "support/eventually.h"
#include "support/sleeping_runs.h"
#include "thread_control/activity_waiters.h"
#include "thread_control/thread_control_service.h"

extern char** environ;

namespace {

using common::Json;
using test_support::eventually;

class McpOrchestration : public mcp_test::McpGraphFixture {
 protected:
  void SetUp() override {
    McpGraphFixture::SetUp();
    sql("INSERT INTO local_app_kv (key, value, created_at, updated_at) VALUES ('local_user_id', 'me', 1, 1)");
    sql("INSERT INTO local_workspaces (id, user_id, name, created_at, updated_at, local_updated_at, "
        "cloud_backup_enabled, cloud_account_id) VALUES ('w1', 'me', 'one', 'c', 'u', 1, 0, 'acct'), "
        "('w2', 'me', 'two', 'c', 'u', 1, 0, NULL)");
    sql("UPDATE local_workspaces SET base_commit_sha = 'wbase'");
    db::ThreadSessionPayload thread;
    thread.id = "t1";
    thread.workspace_id = "w1";
    thread.status = "active";
    ASSERT_TRUE(store->write([&](db::Tx& tx) { return db::workspaces::local_first_create_thread_session(tx, "me", thread); }));
    node("orch", "w1", {{"role", "assistant"}, {"threadId", "t1"}});
    for (const char* child : {"c1", "c2"})
      node(child, "w1", {{"role", "assistant"}, {"threadId", "t1"}, {"controlled_by_node_id", "orch"}});
    ledger("c1", "running");
    ledger("c2", "running");

    registry = app.try_state<agents::AgentState>();
    thread_control::ThreadControlSeams seams;
    seams.hold_run_activity = [this](std::string_view) -> std::shared_ptr<void> {
      ++holds_live;
      return std::shared_ptr<void>(nullptr, [this](void*) { --holds_live; });
    };
    seams.stop_agent_with_descendants = [](std::string_view node) -> Result<std::vector<std::string>> {
      return std::vector<std::string>{std::string(node)};
    };
    control->store = store;
    control->registry = registry;
    control->seams = seams;
    control->waiters = thread_control::start_activity_waiters(app, registry);
    tools_context.thread_control = control;
    live("orch");
    start_all();
    secret = issue("run-orch", "orch", "w1");
  }
  void TearDown() override {
    McpGraphFixture::TearDown();
    app.stop_services();
    sleepers.kill_all();
  }

  // A live session for the node, around a real long-lived child.
  void live(const std::string& node_id) { sleepers.start(*registry, node_id); }
  void ledger(const std::string& node_id, const std::string& status, const std::string& terminal_sql = "NULL") {
    sql("DELETE FROM agent_run_ledger WHERE assistant_node_id = ?1", node_id);
    sql("INSERT INTO agent_run_ledger (run_id, assistant_node_id, status, phase, started_at, updated_at, "
        "terminal_status) VALUES ('run-" + node_id + "', ?1, '" + status + "', 'running', 1, 1, " + terminal_sql + ")",
        node_id);
  }
  // The run of the node ends as a run does: its final payload (which names no thread) replaces the
  // one it was launched with, and the ledger holds its terminal status.
  void run_to_end(const std::string& node_id, const std::string& workspace, const std::string& status) {
    agents::AgentRunSnapshot snapshot;
    snapshot.assistant_node_id = node_id;
    snapshot.run_id = "run-" + node_id;
    snapshot.status = status;
    snapshot.content = "Done.";
    snapshot.output_commit_sha = "out-" + node_id;
    snapshot.execution_data = Json{{"workspace_id", workspace}};
    auto persisted = agents::persist_local_node_snapshot(app, store.get(), snapshot);
    ASSERT_TRUE(persisted) << persisted.error();
    finish(node_id, status);
  }
  void finish(const std::string& node_id, const std::string& status) {
    ledger(node_id, status, "'" + status + "'");
    registry->activity.bump();
  }

  Json tool(const std::string& name, const Json& arguments, const Json& id = 7, const std::string& who = "") {
    Json request{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", name}, {"arguments", arguments}}}};
    mcp_test::HttpReply reply = post(common::to_compact(request), who.empty() ? secret : who);
    EXPECT_EQ(reply.status, 200) << reply.body << reply.error;
    return common::parse_json(reply.body).value_or(Json());
  }
  // The tool's answer object, parsed back from its text.
  Json answer(const Json& response) {
    auto parsed = common::parse_json(text_of(response));
    EXPECT_TRUE(parsed) << response;
    return parsed.value_or(Json());
  }

  size_t parked() const {
    auto waiters = control->waiters;
    return waiters ? waiters->parked_count() : 0;
  }
  // A "tools/call" written on a socket of the test's own and left waiting for its answer.
  struct OpenRequest {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket{io};
  };
  std::unique_ptr<OpenRequest> open_request(const Json& request) {
    auto open = std::make_unique<OpenRequest>();
    open->socket.connect({boost::asio::ip::address_v4::loopback(), server->port()});
    const std::string body = common::to_compact(request);
    const std::string bytes = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) +
                              "\r\nContent-Type: application/json\r\nAuthorization: Bearer " + secret +
                              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    boost::asio::write(open->socket, boost::asio::buffer(bytes));
    return open;
  }

  std::shared_ptr<agents::AgentState> registry;
  std::shared_ptr<thread_control::ThreadControlDeps> control = std::make_shared<thread_control::ThreadControlDeps>();
  test_support::SleepingRuns sleepers;
  std::atomic<int> holds_live{0};
  std::string secret;
};

TEST_F(McpOrchestration, AnswersArePrettyJsonOfTheServicesObject) {
  Json shown = tool("show_thread", Json::object());
  const std::string text = text_of(shown);
  ASSERT_TRUE(text.starts_with("{\n  \"")) << shown;
  auto direct = thread_control::ThreadControlService::from(app, *control)->call_and_wait("x", "orch", Json::object(),
                                                                                   "show_thread");
  ASSERT_TRUE(direct) << direct.error();
  EXPECT_EQ(text, common::to_pretty(*direct));
  EXPECT_EQ(answer(shown)["threadId"], "t1");
  EXPECT_EQ(answer(shown)["nodeCount"], 3);

  // The service's refusals arrive unchanged as -32003.
  const std::vector<std::pair<Json, std::string>> refused = {
      {Json{{"assistant_node_ids", "c1"}}, "assistant_node_ids must contain at least one node."},
      {Json{{"assistant_node_ids", {"c1"}}, {"condition", "ANY_DONE"}},
       "condition must be all_done, any_done, or any_failed."},
      {Json{{"assistant_node_ids", {"orch"}}}, "Agent orch was not created by caller orch."},
  };
  for (const auto& [arguments, message] : refused)
    EXPECT_EQ(tool("wait_for_agents", arguments)["error"], error_of(-32003, message)) << arguments;
  EXPECT_EQ(tool("stop_agent", Json{{"assistant_node_id", "c1"}})["error"], error_of(-32003, "reason is required."));
  // No arguments at all read as {}.
  Json request{{"jsonrpc", "2.0"}, {"id", 3}, {"method", "tools/call"}, {"params", {{"name", "stop_agent"}}}};
  EXPECT_EQ(common::parse_json(post(common::to_compact(request), secret).body).value()["error"],
            error_of(-32003, "assistant_node_id is required."));
}

TEST_F(McpOrchestration, TheCallerIsTheNodeTheSecretNames) {
  // A node query naming another node is refused by the endpoint; the arguments never name the caller.
  mcp_test::HttpReply foreign = post(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"show_thread"}})",
                                     secret, {}, "?quillbay_node_id=c1");
  EXPECT_NE(foreign.status, 200);

  // A run whose node holds no live session, and a run with no node at all.
  EXPECT_EQ(tool("show_thread", Json{{"caller", "orch"}}, 7, issue("run-c1", "c1", "w1"))["error"],
            error_of(-32003, "The caller is not an active authorized Quillbay agent session."));
  EXPECT_EQ(tool("spawn_thread", Json::object(), 7, issue("run-none", "  ", "w1"))["error"],
            error_of(-32003, "This thread-control tool requires an Quillbay caller node."));
  EXPECT_EQ(tool("show_thread", Json::object(), 7, issue("run-ghost", "ghost", "w1"))["error"],
            error_of(-32003, "Node ghost does not exist."));
}

TEST_F(McpOrchestration, TheRequestIdKeysRepeatedSpawns) {
  Json first = answer(tool("spawn_thread", Json{{"title", "Review"}}, 7));
  ASSERT_TRUE(first.contains("threadId")) << first;
  EXPECT_EQ(first["created"], true);
  // The string id "7" is the same call id as the number 7.
  Json again = answer(tool("spawn_thread", Json{{"title", "Review"}}, "7"));
  EXPECT_EQ(again["threadId"], first["threadId"]);
  EXPECT_EQ(again["existing"], true);
  EXPECT_EQ(tool("spawn_thread", Json{{"title", "Other"}}, 7)["error"],
            error_of(-32003, "Delegation request orch\x1f" "7 was already used with different arguments."));
  Json fresh = answer(tool("spawn_thread", Json{{"title", "Review"}}, "abc"));
  EXPECT_NE(fresh["threadId"], first["threadId"]);
}

// A node whose run has completed is a parent of new work: its final payload names no thread, and
// its thread is the one its row keeps. The other parent rules still refuse.
TEST_F(McpOrchestration, ANodeWhoseRunCompletedIsAParentOfNewWork) {
  node("p1", "w1", {{"role", "assistant"}, {"threadId", "t1"}, {"controlled_by_node_id", "orch"}});
  run_to_end("p1", "w1", "completed");
  ASSERT_FALSE(common::parse_json(*store->read([](db::ReadTx& tx) {
                                     return db::nodes::get_local_node_payload(tx, "p1");
                                   }).value()).value().contains("threadId"));

  Json spawned = answer(tool("spawn_thread", Json{{"parent_node_id", "p1"}, {"title", "Follow-up"}}, 1));
  EXPECT_EQ(spawned["created"], true) << spawned;
  EXPECT_EQ(spawned["parentNodeId"], "p1");
  EXPECT_EQ(spawned["parentThreadId"], "t1");
  EXPECT_EQ(spawned["baseCommitSha"], "out-p1");

  // send_message takes the thread from the parent's row: another thread named beside it conflicts.
  db::ThreadSessionPayload other;
  other.id = "t2";
  other.workspace_id = "w1";
  other.status = "active";
  ASSERT_TRUE(store->write([&](db::Tx& tx) { return db::workspaces::local_first_create_thread_session(tx, "me", other); }));
  EXPECT_EQ(tool("send_message", Json{{"message", "go on"}, {"parent_node_id", "p1"}, {"thread_id", "t2"}}, 2)["error"],
            error_of(-32003, "thread_id conflicts with the thread inferred from parent_node_id."));

  // Still refused: a run that has not completed, a user node, a node of no thread at all, and a
  // parent of another workspace than the thread its row names.
  node("busy", "w1", {{"role", "assistant"}, {"threadId", "t1"}});
  ledger("busy", "running");
  node("failed", "w1", {{"role", "assistant"}, {"threadId", "t1"}});
  run_to_end("failed", "w1", "failed_runtime");
  node("asked", "w1", {{"role", "user"}, {"threadId", "t1"}});
  finish("asked", "completed");
  node("loose", "w1", {{"role", "assistant"}});
  run_to_end("loose", "w1", "completed");
  node("elsewhere", "w2", {{"role", "assistant"}});
  run_to_end("elsewhere", "w2", "completed");
  sql("UPDATE local_nodes SET thread_id = 't1' WHERE id = 'elsewhere'");
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"busy", "parent_node_id must be a completed assistant node."},
      {"failed", "parent_node_id must be a completed assistant node."},
      {"asked", "parent_node_id must be a completed assistant node."},
      {"loose", "parent_node_id is not attached to a persisted thread."},
  };
  int id = 10;
  for (const auto& [parent, message] : refused)
    for (const char* name : {"spawn_thread", "send_message"})
      EXPECT_EQ(tool(name, Json{{"message", "m"}, {"parent_node_id", parent}}, ++id)["error"], error_of(-32003, message))
          << name << " " << parent;
  EXPECT_EQ(tool("send_message", Json{{"message", "m"}, {"parent_node_id", "elsewhere"}}, ++id)["error"],
            error_of(-32003, "parent_node_id must belong to the target thread."));
  EXPECT_EQ(tool("spawn_thread", Json{{"parent_node_id", "elsewhere"}}, ++id)["error"],
            error_of(-32003, "The parent node and parent thread belong to different workspaces."));
}

TEST_F(McpOrchestration, AWaitAnswersWhenItsRunsFinish) {
  Json request{{"jsonrpc", "2.0"}, {"id", "w"}, {"method", "tools/call"},
               {"params", {{"name", "wait_for_agents"}, {"arguments", {{"assistant_node_ids", {"c1", "c2"}}}}}}};
  std::promise<mcp_test::HttpReply> replied;
  std::thread waiter([&] { replied.set_value(post(common::to_compact(request), secret)); });
  auto reply = replied.get_future();
  ASSERT_TRUE(eventually([&] { return parked() == 1; }));
  EXPECT_EQ(holds_live.load(), 1);  // the caller counts as active while it waits
  finish("c1", "completed");
  ASSERT_TRUE(eventually([&] { return parked() == 1; }));
  EXPECT_EQ(reply.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  finish("c2", "failed_runtime");
  ASSERT_EQ(reply.wait_for(test_support::kPatience), std::future_status::ready);
  waiter.join();
  Json body = common::parse_json(reply.get().body).value();
  EXPECT_EQ(body["id"], "w");
  Json done = answer(body);
  EXPECT_EQ(done["completed"], true);
  EXPECT_EQ(done["condition"], "all_done");
  EXPECT_EQ(done["agents"][1]["status"], "failed_runtime");
  EXPECT_EQ(holds_live.load(), 0);
}

TEST_F(McpOrchestration, AClosedConnectionEndsItsWaitAndManyOpenWaitsSlowNothing) {
  std::vector<std::unique_ptr<OpenRequest>> open;
  for (int i = 0; i < 64; ++i)
    open.push_back(open_request(Json{{"jsonrpc", "2.0"}, {"id", i}, {"method", "tools/call"},
                                     {"params", {{"name", "wait_for_agents"},
                                                 {"arguments", {{"assistant_node_ids", {"c1"}}, {"condition", "any_failed"}}}}}}));
  ASSERT_TRUE(eventually([&] { return parked() == 64; })) << parked();
  EXPECT_EQ(holds_live.load(), 64);

  // Other calls proceed while the waits sleep: none of them holds a thread.
  EXPECT_EQ(rpc_json(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})")["result"]["tools"].size(), 22u);
  EXPECT_EQ(answer(tool("list_prompt_templates", Json::object()))["count"], 8);
  EXPECT_TRUE(text_of(tool("list_thread_sessions", Json::object())).starts_with("Source:"));
  finish("c1", "completed");  // wakes every wait; "any_failed" still does not hold
  ASSERT_TRUE(eventually([&] { return parked() == 64; }));
  EXPECT_EQ(answer(tool("show_thread", Json::object()))["threadId"], "t1");

  // Closing the connections releases each wait's subscription and hold.
  open.resize(32);
  ASSERT_TRUE(eventually([&] { return parked() == 32 && holds_live.load() == 32; })) << parked() << " " << holds_live;
  open.clear();
  ASSERT_TRUE(eventually([&] { return parked() == 0 && holds_live.load() == 0; })) << parked() << " " << holds_live;
}

}  // namespace
