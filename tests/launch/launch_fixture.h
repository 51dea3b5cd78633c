// The launch tests' shared pieces: a valid request to vary, and a real store in a temporary
// directory seeded through the store's own functions (threads, node payloads, prompt overrides).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "common/json.h"
#include "db/nodes/nodes.h"
#include "db/settings/settings.h"
#include "db/workspaces/threads.h"
#include "launch/launch_request.h"
#include "support/store_fixture.h"

namespace launch_test {

using common::Json;

// A request that passes validation: user node u1 under parent p1, assistant node a1, thread t1.
inline Json request_json() {
  // The ids must agree with each other: userNode.parentId repeats parentNodeId (p1) and
  // assistantNode.parentId repeats userNodeId (u1). No contextParentNodeId or baseNodeId is set,
  // so a test that wants a context parent adds one itself.
  return Json{
      {"requestId", "composer:a1"},
      {"runId", "run-1"},
      {"workspaceId", "w1"},
      {"threadId", "t1"},
      {"parentNodeId", "p1"},
      {"baseCommit", "abc123"},
      {"userNodeId", "u1"},
      {"assistantNodeId", "a1"},
      {"userPrompt", "Fix the bug"},
      {"agentType", "codex"},
      {"currentUserId", "me"},
      {"userNode", {{"id", "u1"}, {"role", "user"}, {"parentId", "p1"}, {"workspaceId", "w1"}, {"threadId", "t1"}}},
      {"assistantNode", {{"id", "a1"}, {"role", "assistant"}, {"parentId", "u1"}, {"threadId", "t1"}}},
  };
}

// A request that does not read fails the test without stopping it: EXPECT_TRUE records the
// reader's error and the caller goes on with a default-constructed request.
inline agent_launch::AgentLaunchRequest request_from(const Json& json) {
  auto request = json_read::read<agent_launch::AgentLaunchRequest>(json);
  EXPECT_TRUE(request) << request.error();
  return request.value_or(agent_launch::AgentLaunchRequest{});
}

inline agent_launch::AgentLaunchRequest valid_request() { return request_from(request_json()); }

class LaunchStore : public test_support::StoreFixture {
 protected:
  // Both workspaces belong to user "me". w2 exists so that a test can name a real workspace other
  // than the request's w1.
  void SetUp() override {
    StoreFixture::SetUp();
    exec_script(
        "INSERT INTO local_workspaces (id, user_id, name, created_at, updated_at, local_updated_at, "
        "cloud_backup_enabled, cloud_account_id) VALUES ('w1', 'me', 'one', 'c', 'u', 1, 0, NULL), "
        "('w2', 'me', 'two', 'c', 'u', 1, 0, NULL)");
  }

  void add_thread(const std::string& id, const std::string& workspace) {
    db::ThreadSessionPayload thread;
    thread.id = id;
    thread.workspace_id = workspace;
    thread.status = "active";
    auto created = write(db::workspaces::local_first_create_thread_session, std::string("me"), thread);
    ASSERT_TRUE(created) << created.error();
  }

  // The payload must hold its "id" as text: operator[] on a const Json does not create a missing
  // key, and get<std::string> throws on another type.
  void add_node(const std::string& workspace, const Json& payload) {
    auto status = write(db::nodes::upsert_local_node, payload["id"].get<std::string>(), workspace,
                        common::to_compact(payload));
    // ASSERT leaves this helper only, so the calling test continues even after a failed write.
    ASSERT_TRUE(status) << status.error();
  }

  // Takes a JSON array of objects with "id" and "text", such as a new text for dependency_guard.
  // The plan tests' prompt() reads through the service.
  void save_overrides(const std::string& json) {
    auto status = write(db::settings::save_default_prompt_overrides, json);
    ASSERT_TRUE(status) << status.error();
  }
};

}  // namespace launch_test
