/*
 * Checks what makes a repeated launch request count as the same launch, and how a launch's answer
 * is written as JSON. The identity test holds the request fixed and changes one value of the
 * stored row at a time. The digest test keeps one digest as its base and changes one request key
 * at a time. Both start each case from a fresh copy, so a failure points at the single value named
 * in its message. The rows are built in memory and no store is opened.
 */
#include <gtest/gtest.h>

#include <functional>

#include "launch/launch_response.h"
#include "launch_fixture.h"

namespace {

using agent_launch::launch_arguments_digest;
using common::Json;
using launch_test::request_from;
using launch_test::request_json;

// Must agree with the identity values in request_json(): the first check expects this unchanged
// row to be accepted, so edit the two together.
db::AgentLaunchRequestRow stored_row() {
  return db::AgentLaunchRequestRow{"composer:a1", "w1", "t1", "u1", "a1", "run-1", "accepted", "{}", {}, {}, {}};
}

TEST(LaunchIdentity, EveryIdentityValueIsComparedExactly) {
  const std::string refused = "Launch request composer:a1 was already used with different launch parameters.";
  EXPECT_TRUE(agent_launch::validate_existing_request_identity(stored_row(), request_from(request_json())));
  // "T1" against "t1" and " u1" against "u1" must both be refused, so the comparison may neither
  // fold case nor trim white space.
  const std::pair<const char*, std::function<void(db::AgentLaunchRequestRow&)>> cases[] = {
      {"workspace", [](auto& r) { r.workspace_id = "w2"; }},
      {"no stored thread", [](auto& r) { r.thread_id.reset(); }},
      {"thread case", [](auto& r) { r.thread_id = "T1"; }},
      {"user node with white space", [](auto& r) { r.user_node_id = " u1"; }},
      {"assistant node", [](auto& r) { r.assistant_node_id = "a2"; }},
      {"run", [](auto& r) { r.run_id = "run-2"; }},
  };
  for (const auto& [name, change] : cases) {
    auto row = stored_row();
    change(row);
    auto result = agent_launch::validate_existing_request_identity(row, request_from(request_json()));
    // Ends the test at a wrongly accepted case, so error() is not read from a successful result.
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error(), refused) << name;
  }
}

// The digest covers what a launch does and nothing about who asks or where the caller re-resolved
// its base: changing a covered field changes it, changing any other field does not.
TEST(LaunchIdentity, TheArgumentsDigestCoversWhatTheLaunchDoes) {
  const std::string base = launch_arguments_digest(request_from(request_json()));
  EXPECT_EQ(base.size(), 64u);
  // Each value has to differ from what request_json() holds under that key, since an equal one
  // would leave the digest unchanged and fail the check.
  const std::pair<const char*, Json> covered[] = {
      {"userPrompt", "other"},       {"agentType", "claude"},        {"model", "m"},
      {"reasoningEffort", "low"},    {"permissionMode", "safe-write"}, {"loginProfileId", "p"},
      {"agentCliArgs", "--x"},       {"agentPromptFlag", "-p"},      {"contextPolicy", "fresh"},
      {"contextMode", "none"},       {"contextManifest", {{"a", 1}}}, {"modelCapabilities", {{"b", 2}}},
      {"threadTitleMode", "none"},   {"parentNodeId", "p2"},         {"contextParentNodeId", "p3"},
      {"baseNodeId", "p4"},
  };
  for (const auto& [key, value] : covered) {
    Json json = request_json();
    json[key] = value;
    EXPECT_NE(launch_arguments_digest(request_from(json)), base) << key;
  }
  const std::pair<const char*, Json> ignored[] = {
      {"baseCommit", "def"}, {"authToken", "t"}, {"currentUserId", "you"}, {"traceId", "tr"},
      {"agentId", "id"},     {"agentName", "n"}, {"userNode", {{"id", "x"}}}, {"assistantNode", {{"id", "y"}}},
  };
  for (const auto& [key, value] : ignored) {
    Json json = request_json();
    json[key] = value;
    EXPECT_EQ(launch_arguments_digest(request_from(json)), base) << key;
  }
}

TEST(LaunchResponse, WrittenInDeclaredOrderWithNulls) {
  agent_launch::AgentLaunchResponse response;
  response.run_id = "r";
  response.user_node_id = "u";
  response.assistant_node_id = "a";
  response.pid = 7;
  response.initial_status = "running";
  response.existing = true;
  const std::string written = common::to_compact(agent_launch::to_json(response));
  // Only the start of the text is compared, which leaves the content of launchContext open. The
  // worktree and branch were never set and must appear as null, not be left out.
  EXPECT_TRUE(written.starts_with(
      R"({"runId":"r","userNodeId":"u","assistantNodeId":"a","worktreePath":null,"branchName":null,"pid":7,)"
      R"("initialStatus":"running","existing":true,"launchContext":{)"))
      << written;
}

}  // namespace
