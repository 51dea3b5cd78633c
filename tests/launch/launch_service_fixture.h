// The launch service's tests: a real store on a clock the test moves, workspace w1 bound to a real
// git repository with thread t1 and the parent node p1, an application handle that records the
// events it emits, and a fake run start that admits the run into the real run ledger (as the real
// start does), records every intent and fails on demand.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "db/ledger/ledger.h"
#include "launch/launch_records.h"
#include "launch/launch_service.h"
#include "launch_fixture.h"
#include "support/eventually.h"
#include "support/git_repo.h"
#include "support/test_app.h"

namespace launch_test {

// A request that also passes the node-payload checks of a launch (both nodes carry execution_data).
inline Json launchable_request_json() {
  Json json = request_json();
  json["userNode"]["execution_data"] = Json::object();
  // The from_page mark lets a test see that the launch adds its own meta beside the page's instead
  // of replacing it.
  json["assistantNode"]["execution_data"] = Json{{"meta", {{"from_page", true}}}};
  json["authToken"] = "tok-1";
  json["traceId"] = "trace-1";
  return json;
}

// The same request for another message: its own request, run and node ids.
inline Json other_message_json(const std::string& n) {
  // With n = "5" the ids are composer:a5, run-5, u5 and a5. Each node id appears both at the top
  // level and in its payload, so both change together. Passing "1" would give the ids of the plain
  // request again. Thread and workspace stay the same.
  Json json = launchable_request_json();
  json["requestId"] = "composer:a" + n;
  json["runId"] = "run-" + n;
  json["userNodeId"] = "u" + n;
  json["assistantNodeId"] = "a" + n;
  json["userNode"]["id"] = "u" + n;
  json["assistantNode"]["id"] = "a" + n;
  json["assistantNode"]["parentId"] = "u" + n;
  return json;
}

// The mutex guards only intents. fail_with, during and store are read without it, so set them
// before the launch that uses them.
struct FakeStarter {
  std::mutex mutex;
  std::vector<agent_launch::StartAgentRunIntent> intents;
  std::optional<std::string> fail_with;
  std::function<void(const agent_launch::StartAgentRunIntent&)> during;  // runs after admission
  std::shared_ptr<db::Store> store;

  size_t calls() {
    std::lock_guard lock(mutex);
    return intents.size();
  }

  Result<agent_launch::StartAgentRunResponse> start(const agent_launch::StartAgentRunIntent& intent) {
    {
      // The lock ends with this block, so during may use calls() without deadlocking on the mutex.
      std::lock_guard lock(mutex);
      intents.push_back(intent);
    }
    // The intent is already recorded, so a refused start still counts in calls() but leaves no run
    // in the ledger.
    if (fail_with) return fail(*fail_with);
    db::AgentRunLedgerUpsert run;
    run.run_id = intent.run_id;
    run.assistant_node_id = intent.assistant_node_id;
    run.workspace_id = intent.workspace_id;
    run.repo_path = intent.repo_path;
    TRY(store->write([&](db::Tx& tx) { return db::ledger::admit_agent_run(tx, run, "{}"); }));
    if (during) during(intent);
    // Node a1 gets "/worktrees/a1"; the branch is the intent's, or empty when it has none. Neither
    // was put into the run admitted above, nor was a pid, so a test that expects them from a
    // replay sets them in the ledger itself.
    return agent_launch::StartAgentRunResponse{intent.run_id, intent.assistant_node_id,
                                              "/worktrees/" + intent.assistant_node_id,
                                              intent.run_context.git_branch_name.value_or(""), std::nullopt, "accepted"};
  }
};

class LaunchService : public LaunchStore {
 protected:
  void SetUp() override {
    LaunchStore::SetUp();
    repo.emplace(dir / "repo");
    repo->write("a.txt", "one\n");
    // Without a first commit the repository's HEAD would not resolve to anything.
    repo->commit_all("first");
    // Stored in canonical form because tests compare the intent's repo_path with the canonical
    // path, which can differ when the temporary directory is reached through a symlink.
    exec("UPDATE local_workspaces SET local_repo_path = ?1, connection_status = 'connected' WHERE id = 'w1'",
         std::filesystem::canonical(repo->path()).string());
    add_thread("t1", "w1");
    add_node("w1", Json{{"id", "p1"}, {"role", "assistant"}, {"threadId", "t1"}, {"content", "earlier"}});

    // Runs have to be admitted into the same store that the service reads, or a repeated request
    // would not find them.
    starter->store = store;
    app.emplace(test_support::make_test_app(dir / "app", clock));
    app->manage(store);
    app->set_event_sink([this](std::string_view event, const Json& payload) {
      // A test may run the launch on another thread, so the sink and taken_events() share this
      // lock.
      std::lock_guard lock(events_mutex);
      events.emplace_back(std::string(event), payload);
    });
  }

  void TearDown() override {
    // app is empty if SetUp stopped early. The services stop here while events and events_mutex,
    // which are destroyed before app, still exist for the sink.
    if (app) app->stop_services();
  }

  agent_launch::LaunchSeams seams() {
    agent_launch::LaunchSeams seams;
    // Copies the shared pointer, so the starter lives as long as the seams, and a fail_with set
    // later is still seen.
    seams.start_run = [starter = starter](const agent_launch::StartAgentRunIntent& intent) {
      return starter->start(intent);
    };
    seams.current_mcp_auth_token = [this]() -> Result<std::optional<std::string>> {
      ++token_reads;
      return mcp_token;
    };
    // Short enough for renewals to happen within a test: a wait of 60 ms spans about twelve
    // periods. The lease length keeps its default.
    seams.timings.heartbeat_period = std::chrono::milliseconds(5);
    return seams;
  }

  // Builds a new service for each call, so two launches share only the app, the store and what the
  // seams point to.
  agent_launch::AgentLaunchService service() { return agent_launch::AgentLaunchService(*app, store, seams()); }

  std::vector<std::pair<std::string, Json>> taken_events() {
    std::lock_guard lock(events_mutex);
    // Empties the list as well, so a test can call this to drop the events of its preparation and
    // later see only new ones.
    return std::exchange(events, {});
  }

  Json node(const std::string& id) {
    // The this-> is needed because the local variable text hides the method. An unknown id gives a
    // null Json, which tests use to show that a node was not written.
    auto text = this->text("SELECT payload_json FROM local_nodes WHERE id = ?1", id);
    return text ? Json::parse(*text) : Json();
  }

  std::optional<db::AgentLaunchRequestRow> row(const std::string& request_id) {
    auto r = read(db::leases::get_agent_launch_request, request_id);
    EXPECT_TRUE(r) << r.error();
    // A failed read and an absent row both return nullopt, but only the failed read also fails the
    // test.
    return r ? *r : std::nullopt;
  }

  // A stored row as an earlier launcher left it, seeded through the sqlite3 program.
  void seed_row(const Json& request, const std::string& status, const std::string& expires_sql,
                const std::string& request_json_text, const std::string& failure_sql = "NULL") {
    // Doubles single quotes, so it's becomes 'it''s'; JSON or prompt text holding one would
    // otherwise end the SQL literal early.
    auto quote = [](const std::string& text) {
      std::string out = "'";
      for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
      return out + "'";
    };
    // expires_sql and failure_sql are inserted as SQL, not quoted: pass NULL, a number, or text
    // that brings its own quotes. The lease owner is 'earlier-launcher' whatever the status, even
    // for a failed row.
    seed("INSERT INTO agent_launch_requests (request_id, workspace_id, thread_id, user_node_id, assistant_node_id, "
         "run_id, status, request_json, failure_reason, lease_owner, lease_expires_at, created_at, updated_at) "
         "VALUES (" +
         quote(request["requestId"]) + ", " + quote(request["workspaceId"]) + ", " +
         (request.contains("threadId") ? quote(request["threadId"]) : "NULL") + ", " + quote(request["userNodeId"]) +
         ", " + quote(request["assistantNodeId"]) + ", " + quote(request["runId"]) + ", " + quote(status) + ", " +
         quote(request_json_text) + ", " + failure_sql + ", 'earlier-launcher', " + expires_sql + ", 1, 1)");
  }

  // The durable record an earlier launcher stored for request (with the plan built now).
  std::string stored_record(const Json& request_json_value, bool with_plan = true) {
    auto request = request_from(request_json_value);
    std::optional<agent_launch::LaunchPlan> plan;
    if (with_plan) {
      auto built = service().build_plan(request);
      EXPECT_TRUE(built) << built.error();
      // If the plan could not be built, the test is already marked failed and goes on with an
      // empty plan instead of reading a missing value.
      plan = built.value_or(agent_launch::LaunchPlan{});
    }
    return common::to_compact(agent_launch::to_json(agent_launch::DurableLaunchRecord{request, plan}));
  }

  void seed_ledger(const std::string& run_id, const std::string& assistant, const std::string& status,
                   const std::string& terminal_sql = "NULL", const std::string& pid_sql = "NULL") {
    // The path for a1 is /wt/a1, unlike the fake start's /worktrees/a1, so an answer shows which
    // of the two it came from. The arguments are joined in unescaped, and terminal_sql and pid_sql
    // are raw SQL, such as 77 for a pid.
    seed("INSERT INTO agent_run_ledger (run_id, assistant_node_id, worktree_path, branch_name, pid, status, phase, "
         "started_at, updated_at, terminal_status) VALUES ('" + run_id + "', '" + assistant + "', '/wt/" + assistant +
         "', 'quillbay/" + assistant + "', " + pid_sql + ", '" + status + "', 'running', 1, 1, " + terminal_sql + ")");
  }

  std::optional<test_support::GitRepo> repo;
  std::shared_ptr<FakeStarter> starter = std::make_shared<FakeStarter>();
  std::optional<std::string> mcp_token;
  int token_reads = 0;
  // A test may replace this to act as the next start; the new handle needs manage(store) again and
  // has no event sink.
  std::optional<app::AppHandle> app;
  std::mutex events_mutex;
  std::vector<std::pair<std::string, Json>> events;
};

}  // namespace launch_test
