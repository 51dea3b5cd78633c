// Thread control's tests: a real store (workspaces w1 and w2 of the local user "me", thread t1 in
// w1), an application handle with the real run registry that records the events it emits, live
// sessions registered around real `sleep` children, and fake seams for the stop and the watchdog
// hold that record what they are asked.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agents/agent_state.h"
#include "common/json.h"
#include "db/settings/settings.h"
#include "thread_control/thread_control_service.h"
#include "launch/launch_fixture.h"
#include "launch/launch_service_fixture.h"
#include "support/sleeping_runs.h"
#include "support/test_app.h"

extern char** environ;

namespace thread_control_test {

using common::Json;

class ThreadControlFixture : public launch_test::LaunchStore {
 protected:
  void SetUp() override {
    LaunchStore::SetUp();
    auto identity = write(db::settings::local_app_kv_set, std::string("local_user_id"), std::string("me"));
    ASSERT_TRUE(identity) << identity.error();
    add_thread("t1", "w1");
    app.emplace(test_support::make_test_app(dir.path() / "app", clock, 2));
    app->manage(store);
    registry = app->try_state<agents::AgentState>();
    waiters = thread_control::start_activity_waiters(*app, registry);
    app->set_event_sink([this](std::string_view event, const Json& payload) {
      std::lock_guard lock(events_mutex);
      events.emplace_back(std::string(event), payload);
    });
    seams.stop_agent_with_descendants = [this](std::string_view node) -> Result<std::vector<std::string>> {
      std::lock_guard lock(events_mutex);
      stop_requests.push_back({std::string(node), events.size()});
      if (stop_error) return fail(*stop_error);
      return std::vector<std::string>{"grandchild", std::string(node)};
    };
    seams.hold_run_activity = [this](std::string_view node) -> std::shared_ptr<void> {
      {
        // Waits start on several threads at once.
        std::lock_guard lock(events_mutex);
        holds_taken.push_back(std::string(node));
      }
      ++holds_live;
      return std::shared_ptr<void>(nullptr, [this](void*) { --holds_live; });
    };
  }

  void TearDown() override {
    if (app) app->stop_services();
    sleepers.kill_all();
  }

  thread_control::ThreadControlService service() {
    return thread_control::ThreadControlService(*app, {store, registry, seams, launch_seams, waiters});
  }

  // A node of w1's thread t1 (or as given).
  void node(const Json& payload, const std::string& workspace = "w1") { add_node(workspace, payload); }
  Json agent(const std::string& id, const std::string& controller = "", const std::string& thread = "t1") {
    Json payload{{"id", id}, {"role", "assistant"}, {"threadId", thread}};
    if (!controller.empty()) payload["controlled_by_node_id"] = controller;
    return payload;
  }

  // A live session for the node, around a real long-lived child.
  void live(const std::string& node_id, bool stopping = false) { sleepers.start(*registry, node_id, stopping); }
  void end_session(const std::string& node_id) {
    auto pid = registry->session_pid(node_id).value();
    ASSERT_TRUE(registry->remove_live_run(node_id, pid.value_or(0)));
  }

  void ledger(const std::string& node_id, const std::string& status, const std::string& terminal_sql = "NULL",
              const std::string& failure_sql = "NULL") {
    exec("DELETE FROM agent_run_ledger WHERE assistant_node_id = ?1", node_id);
    seed("INSERT INTO agent_run_ledger (run_id, assistant_node_id, status, phase, started_at, updated_at, "
         "terminal_status, failure_reason) VALUES ('run-" + node_id + "', '" + node_id + "', '" + status +
         "', 'running', 1, 1, " + terminal_sql + ", " + failure_sql + ")");
  }

  Result<Json> call(const std::string& tool, const Json& arguments, std::optional<std::string> caller = "orch") {
    return service().call_and_wait("7", std::move(caller), arguments, tool);
  }

  std::vector<std::pair<std::string, Json>> taken_events() {
    std::lock_guard lock(events_mutex);
    return std::exchange(events, {});
  }

  std::optional<app::AppHandle> app;
  std::shared_ptr<agents::AgentState> registry;
  thread_control::ThreadControlSeams seams;
  agent_launch::LaunchSeams launch_seams;  // how a message sent into a thread is launched
  std::shared_ptr<thread_control::ActivityWaiters> waiters;
  test_support::SleepingRuns sleepers;
  std::mutex events_mutex;
  std::vector<std::pair<std::string, Json>> events;
  struct StopRequest {
    std::string node;
    size_t events_before;
  };
  std::vector<StopRequest> stop_requests;
  std::optional<std::string> stop_error;
  std::vector<std::string> holds_taken;
  std::atomic<int> holds_live{0};
};

}  // namespace thread_control_test
