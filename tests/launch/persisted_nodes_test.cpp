/*
 * Checks how node payloads are prepared for storage, both when a launch begins and when its spawn
 * fails. build_persisted_nodes takes a request, a plan and a time, and returns the stamped user
 * and assistant payloads along with the run's execution data. It refuses payloads of the wrong
 * shape, whereas failed_spawn_payload repairs them so that the failure can still be recorded. Time
 * is passed in as a constant, which lets the stamps be compared exactly.
 */
#include <gtest/gtest.h>

#include <functional>

#include "launch/persisted_nodes.h"
#include "launch_fixture.h"

namespace {

using agent_launch::build_persisted_nodes;
using agent_launch::LaunchPlan;
using common::Json;
using launch_test::request_from;
using launch_test::request_json;

constexpr int64_t kNow = 1'772'357'400'123;  // 2026-03-01T09:30:00.123Z
// The text form of kNow; the two have to change together.
const char* const kStamp = "2026-03-01T09:30:00.123Z";

// Gives both payloads an empty execution_data object, which build_persisted_nodes requires,
// replacing whatever was there. The JSON is taken by value, so the caller's copy stays as it was.
Json with_execution_data(Json json) {
  json["userNode"]["execution_data"] = Json::object();
  json["assistantNode"]["execution_data"] = Json::object();
  return json;
}

// Leaves the rest of the plan at its defaults, so meta is the only plan input a test varies.
LaunchPlan plan_with_meta(Json meta) {
  LaunchPlan plan;
  plan.meta = std::move(meta);
  return plan;
}

// The inputs mix fields that must be dropped, kept and overwritten, so the two results show the
// rule for each kind.
TEST(PersistedNodes, BothPayloadsAreStampedForTheLaunch) {
  Json json = with_execution_data(request_json());
  json["agentId"] = "codex:gpt:high";
  json["baseNodeId"] = "p1";
  json["userNode"]["_optimistic"] = true;
  json["userNode"]["createdAt"] = "";  // a string of any content is kept
  // A number is not a string, so this createdAt is replaced by the launch stamp, unlike the user's
  // empty string.
  json["assistantNode"]["createdAt"] = 0;
  // The incoming status must not survive: a new launch starts the assistant node at "pending".
  json["assistantNode"]["status"] = "running";
  json["assistantNode"]["_setupProgress"] = 3;
  json["assistantNode"]["keep"] = "me";
  // The plan's current_run_id is deliberately different from the request's run-1, so a merge at
  // the wrong level would show up below.
  auto nodes = build_persisted_nodes(request_from(json), plan_with_meta({{"provider", "codex"}, {"current_run_id", "plan"}}),
                                     kNow);
  ASSERT_TRUE(nodes) << nodes.error();

  const Json& user = nodes->user;
  EXPECT_FALSE(user.contains("_optimistic"));
  EXPECT_EQ(user["createdAt"], "");
  EXPECT_EQ(user["updatedAt"], kStamp);
  EXPECT_EQ(user["workspaceId"], "w1");
  EXPECT_EQ(user["thread_id"], "t1");
  EXPECT_EQ(user["execution_data"], Json({{"meta", {{"provider", "codex"}, {"current_run_id", "plan"}}}}));
  // Only the assistant payload is given a status.
  EXPECT_FALSE(user.contains("status"));

  const Json& assistant = nodes->assistant;
  EXPECT_FALSE(assistant.contains("_setupProgress"));
  EXPECT_EQ(assistant["keep"], "me");
  EXPECT_EQ(assistant["status"], "pending");
  EXPECT_EQ(assistant["createdAt"], kStamp);
  EXPECT_EQ(assistant["base_commit_sha"], "abc123");
  EXPECT_EQ(assistant["base_selected_from_node_id"], "p1");
  const Json& data = assistant["execution_data"];
  // Plan meta never overwrites the run keys beside it.
  EXPECT_EQ(data["meta"]["current_run_id"], "plan");
  EXPECT_EQ(data["current_run_id"], "run-1");
  EXPECT_EQ(data["workspace_id"], "w1");
  EXPECT_EQ(data["parentId"], "u1");
  EXPECT_EQ(data["started_at"], kStamp);
  EXPECT_EQ(data["agent_id"], "codex:gpt:high");
  // The separately returned execution data must equal what is embedded in the assistant payload,
  // or the two copies would disagree about the run.
  EXPECT_EQ(nodes->execution_data, data);

  // Without a thread both keys are present and null.
  Json threadless = with_execution_data(request_json());
  threadless.erase("threadId");
  auto no_thread = build_persisted_nodes(request_from(threadless), LaunchPlan{}, kNow);
  ASSERT_TRUE(no_thread);
  // Testing contains as well as is_null tells a key that holds null from one that is absent.
  EXPECT_TRUE(no_thread->assistant.contains("threadId") && no_thread->assistant["threadId"].is_null());
  EXPECT_TRUE(no_thread->user["thread_id"].is_null());
  EXPECT_EQ(no_thread->assistant["base_selected_from_node_id"], nullptr);
}

// Either payload can cause the refusal, and the message does not say which one did. A missing
// execution_data is treated like one of the wrong type.
TEST(PersistedNodes, PayloadsThatCannotTakeTheLaunchKeysAreRefused) {
  const std::pair<std::function<void(Json&)>, std::string> cases[] = {
      {[](Json& j) { j["userNode"] = nullptr; }, "Node payload must be an object."},
      {[](Json& j) { j["assistantNode"] = Json::array(); }, "Node payload must be an object."},
      {[](Json& j) { j["userNode"].erase("execution_data"); }, "Node execution_data must be an object."},
      {[](Json& j) { j["assistantNode"]["execution_data"] = "x"; }, "Node execution_data must be an object."},
      {[](Json& j) { j["userNode"]["execution_data"]["meta"] = "x"; }, "Node execution_data.meta must be an object."},
  };
  for (const auto& [change, error] : cases) {
    // The helper runs before the change, so the altered part is the only obstacle in each case.
    Json json = with_execution_data(request_json());
    change(json);
    auto nodes = build_persisted_nodes(request_from(json), LaunchPlan{}, kNow);
    ASSERT_FALSE(nodes) << json.dump();
    EXPECT_EQ(nodes.error(), error);
  }
}

// A failed spawn has to be recorded whatever is stored, so malformed parts are replaced instead of
// refused. Well-formed parts survive: k and x are kept in the first case. Text in execution_data,
// a meta of 5 and a payload of [1] each end up with a new object holding just the failure keys.
TEST(PersistedNodes, AFailedSpawnPayloadAlwaysRecordsWhy) {
  const std::pair<Json, Json> cases[] = {
      // stored payload -> its execution_data afterwards
      {Json{{"execution_data", {{"meta", {{"k", 1}}}, {"x", 2}}}, {"_optimisticError", "e"}},
       Json{{"meta", {{"k", 1}, {"launch_request_id", "r"}}}, {"x", 2}, {"failure_reason", "boom"},
            {"last_terminal_status", "failed_spawn"}}},
      {Json{{"execution_data", "text"}},
       Json{{"meta", {{"launch_request_id", "r"}}}, {"failure_reason", "boom"}, {"last_terminal_status", "failed_spawn"}}},
      {Json{{"execution_data", {{"meta", 5}}}},
       Json{{"meta", {{"launch_request_id", "r"}}}, {"failure_reason", "boom"}, {"last_terminal_status", "failed_spawn"}}},
      {Json::array({1}),
       Json{{"meta", {{"launch_request_id", "r"}}}, {"failure_reason", "boom"}, {"last_terminal_status", "failed_spawn"}}},
  };
  for (const auto& [stored, data] : cases) {
    // The request id "r" lands in meta as launch_request_id, while the reason "boom" sits beside
    // meta as failure_reason.
    Json failed = agent_launch::failed_spawn_payload(stored, "r", "boom", kNow);
    EXPECT_EQ(failed["execution_data"], data) << stored.dump();
    EXPECT_EQ(failed["status"], "failed_spawn");
    EXPECT_EQ(failed["updatedAt"], kStamp);
    EXPECT_FALSE(failed.contains("_optimisticError"));
  }

  // Stripping works on object keys, so an array is left alone even when one of its elements is the
  // text of such a key.
  Json array = Json::array({"_optimistic"});
  agent_launch::strip_optimistic_ui_fields(array);
  EXPECT_EQ(array, Json::array({"_optimistic"}));
}

}  // namespace
