/*
 * Exercises launch validation at three levels: the request by itself, the request against stored
 * threads and nodes, and bare node payloads. The first two levels start from the fixture's valid
 * request JSON, change a few fields and convert the result with request_from just before the call,
 * so a refusal can be traced to the change. Request checks need no store, while graph checks read
 * rows that the test has to add first. Error texts are asserted, so rewording a message or moving
 * one check ahead of another can fail a case here.
 */
#include <gtest/gtest.h>

#include <functional>

#include "launch/launch_plan.h"
#include "launch/launch_service.h"
#include "launch/launch_validation.h"
#include "launch/node_payload.h"
#include "launch_fixture.h"

namespace {

using agent_launch::AgentLaunchRequest;
using common::Json;
using launch_test::request_from;
using launch_test::request_json;
using launch_test::valid_request;

// Order matters as well as wording: with both runId and requestId blank, the requestId message
// must win, so its check has to run before the one for runId.
TEST(LaunchValidationRequest, ReportsTheFirstFailedCheck) {
  struct Case {
    std::string name;
    std::function<void(Json&)> change;
    std::string error;
  };
  // Several cases pin how checks interact. The `..` case changes both userNodeId and the payload
  // id, leaving the path rule as the only thing broken. The `a/b` case changes the request side
  // alone and still expects the path message, so path checks come before the comparison with
  // payload ids. Trimming is one-sided: a request id of " u1" does not match the payload's "u1". A
  // null payload must end in the id mismatch error, and a blank threadId counts as absent, which
  // lets thread_id "t9" decide.
  const Case cases[] = {
      {"several blanks: first listed", [](Json& j) { j["runId"] = " "; j["requestId"] = ""; }, "requestId is required."},
      {"blank agentType", [](Json& j) { j["agentType"] = "  "; }, "agentType is required."},
      {"blank currentUserId", [](Json& j) { j["currentUserId"] = "\t"; }, "currentUserId is required."},
      {"agentType case", [](Json& j) { j["agentType"] = "Codex"; }, "agentType must be codex, claude, or opencode."},
      {"agentType untrimmed", [](Json& j) { j["agentType"] = " codex"; }, "agentType must be codex, claude, or opencode."},
      {"empty permissionMode", [](Json& j) { j["permissionMode"] = ""; },
       "permissionMode must be full-access, safe-write, or fully-isolated."},
      {"unknown permissionMode", [](Json& j) { j["permissionMode"] = "Full-Access"; },
       "permissionMode must be full-access, safe-write, or fully-isolated."},
      {"run id with a slash", [](Json& j) { j["runId"] = "../x"; }, "Invalid run id `../x`: must be a single path component"},
      {"user node id dot-dot", [](Json& j) { j["userNodeId"] = ".."; j["userNode"]["id"] = ".."; },
       "Invalid user node id `..`: must be a single path component"},
      {"assistant node id with a slash", [](Json& j) { j["assistantNodeId"] = "a/b"; },
       "Invalid assistant node id `a/b`: must be a single path component"},
      {"request id untrimmed", [](Json& j) { j["userNodeId"] = " u1"; },
       "Preallocated node payload IDs do not match the launch request."},
      {"assistant id missing", [](Json& j) { j["assistantNode"].erase("id"); },
       "Preallocated node payload IDs do not match the launch request."},
      {"user payload null", [](Json& j) { j["userNode"] = nullptr; },
       "Preallocated node payload IDs do not match the launch request."},
      {"roles swapped", [](Json& j) { j["userNode"]["role"] = "assistant"; },
       "Preallocated node payload roles do not match the launch request."},
      {"user parent missing", [](Json& j) { j["userNode"].erase("parentId"); },
       "The user node parent does not match parentNodeId."},
      {"parentNodeId missing", [](Json& j) { j.erase("parentNodeId"); }, "The user node parent does not match parentNodeId."},
      {"assistant parent", [](Json& j) { j["assistantNode"]["parentId"] = "p1"; },
       "The assistant node must be a child of the preallocated user node."},
      {"user workspace", [](Json& j) { j["userNode"]["workspaceId"] = "w2"; }, "The user node belongs to a different workspace."},
      {"assistant workspace", [](Json& j) { j["assistantNode"]["workspaceId"] = "w2"; },
       "The assistant node belongs to a different workspace."},
      {"assistant thread", [](Json& j) { j["assistantNode"]["threadId"] = "t2"; },
       "The assistant node belongs to a different thread."},
      {"blank threadId falls back to thread_id", [](Json& j) { j["userNode"]["threadId"] = " "; j["userNode"]["thread_id"] = "t9"; },
       "The user node belongs to a different thread."},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps one change from leaking into the next.
    Json json = request_json();
    c.change(json);
    auto status = agent_launch::validate_request(request_from(json));
    // The assertion ends the test here on an unexpected success, because the next line reads
    // error().
    ASSERT_FALSE(status) << c.name;
    EXPECT_EQ(status.error(), c.error) << c.name;
  }
}

TEST(LaunchValidationRequest, AcceptsTheKnownModesTrimmedPayloadsAndAnyThreadWithoutThreadId) {
  for (const char* mode : {"full-access", "safe-write", "fully-isolated"}) {
    Json json = request_json();
    json["permissionMode"] = mode;
    // Payload ids and roles are compared after trimming, so " u1 " matches userNodeId "u1" and "
    // user" passes as the user role.
    json["userNode"]["id"] = " u1 ";
    json["userNode"]["role"] = " user";
    EXPECT_TRUE(agent_launch::validate_request(request_from(json))) << mode;
  }
  // With no threadId in the request there is nothing to compare a payload's thread with, so
  // "elsewhere" is accepted.
  Json no_thread = request_json();
  no_thread.erase("threadId");
  no_thread["userNode"]["threadId"] = "elsewhere";
  // Both sides of the parent link go together: two absent parents agree, whereas removing just one
  // is refused in the test above.
  no_thread.erase("parentNodeId");
  no_thread["userNode"].erase("parentId");
  EXPECT_TRUE(agent_launch::validate_request(request_from(no_thread)));
}

class LaunchValidationGraphScope : public launch_test::LaunchStore {
 protected:
  // Builds the service anew on the fixture's store for each call, so the rows are what successive
  // checks share.
  Status check(const Json& json) {
    return agent_launch::AgentLaunchService(store).validate_graph_scope(request_from(json));
  }
};

// The rows are laid out so that each bad reference breaks one rule: p1 is a valid parent in w1 and
// t1, other-thread differs only by thread, foreign only by workspace, and broken only by its
// stored text.
TEST_F(LaunchValidationGraphScope, ChecksTheThreadAndEachNamedNode) {
  add_thread("t1", "w1");
  add_thread("t2", "w2");
  add_node("w1", {{"id", "p1"}, {"role", "assistant"}, {"threadId", "t1"}});
  add_node("w1", {{"id", "other-thread"}, {"role", "assistant"}, {"threadId", "t3"}});
  add_node("w2", {{"id", "foreign"}, {"role", "assistant"}});
  add_node("w1", {{"id", "broken"}, {"role", "assistant"}});
  // The row has to be inserted intact and damaged afterwards. It still exists under its id, so the
  // expected error is about invalid data and not about a missing node.
  exec("UPDATE local_nodes SET payload_json = '{not json' WHERE id = 'broken'");  // damaged on disk
  // The unchanged request must pass against these rows first; otherwise the refusals below would
  // prove nothing about their changes.
  EXPECT_TRUE(check(request_json()));

  struct Case {
    std::string name;
    std::function<void(Json&)> change;
    // Only the start is compared, since the message for a broken payload goes on after the colon
    // with detail this test does not pin.
    std::string error_start;
  };
  // The node cases spread over parentNodeId, contextParentNodeId and baseNodeId, so dropping the
  // lookup for one of these fields makes its case fail.
  const Case cases[] = {
      {"missing thread", [](Json& j) { j["threadId"] = "t404"; }, "Thread t404 does not exist."},
      {"thread elsewhere", [](Json& j) { j["threadId"] = "t2"; }, "Thread t2 does not belong to workspace w1."},
      {"missing parent", [](Json& j) { j["parentNodeId"] = "nope"; }, "Node nope does not exist."},
      {"context parent elsewhere", [](Json& j) { j["contextParentNodeId"] = "foreign"; },
       "Node foreign does not belong to workspace w1."},
      {"base node broken", [](Json& j) { j["baseNodeId"] = "broken"; }, "Node broken has invalid persisted data: "},
      {"node in another thread", [](Json& j) { j["baseNodeId"] = "other-thread"; },
       "Node other-thread belongs to a different thread."},
  };
  for (const Case& c : cases) {
    Json json = request_json();
    c.change(json);
    auto status = check(json);
    ASSERT_FALSE(status) << c.name;
    EXPECT_TRUE(status.error().starts_with(c.error_start)) << c.name << ": " << status.error();
  }
  // Without a threadId no thread is read and nodes of any thread pass.
  Json no_thread = request_json();
  no_thread.erase("threadId");
  // This same node is refused above, where the request names thread t1.
  no_thread["baseNodeId"] = "other-thread";
  EXPECT_TRUE(check(no_thread));
}

// Covers the payload helpers directly, without a request or a store.
TEST(LaunchValidationPayloads, CommitNodesAndMetaMerge) {
  // The role must be assistant after trimming, so a user node of kind commit is false. A blank
  // node_kind gives way to nodeKind. A commit object counts even when its sha is empty, but
  // source_kind is matched untrimmed: " external" fails where "external" passes. sync_source is
  // trimmed, so " external_git " counts.
  struct Case {
    Json payload;
    bool commit;
  } cases[] = {
      {{{"role", "user"}, {"node_kind", "commit"}}, false},
      {{{"role", " assistant "}, {"node_kind", " "}, {"nodeKind", "commit"}}, true},
      {{{"role", "assistant"}, {"commit", {{"sha", ""}}}}, true},
      {{{"role", "assistant"}, {"commit", {{"source_kind", " external"}}}}, false},
      {{{"role", "assistant"}, {"commit", {{"source_kind", "external"}}}}, true},
      {{{"role", "assistant"}, {"execution_data", {{"meta", {{"sync_source", " external_git "}}}}}}, true},
      {{{"role", "assistant"}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(agent_launch::is_commit_node(c.payload), c.commit) << c.payload.dump();

  // A missing meta object is created inside an existing execution_data.
  Json without_meta = {{"execution_data", Json::object()}};
  ASSERT_TRUE(agent_launch::merge_meta(without_meta, {{"provider", "codex"}}));
  EXPECT_EQ(without_meta["execution_data"]["meta"], Json({{"provider", "codex"}}));
  // Merging works key by key: provider goes from "old" to "claude" and keep stays 1.
  Json kept = {{"execution_data", {{"meta", {{"keep", 1}, {"provider", "old"}}}}}};
  ASSERT_TRUE(agent_launch::merge_meta(kept, {{"provider", "claude"}}));
  EXPECT_EQ(kept["execution_data"]["meta"], Json({{"keep", 1}, {"provider", "claude"}}));
  // Unlike meta, a missing execution_data is not created; the merge is refused even with nothing
  // to add.
  Json no_data = Json::object();
  EXPECT_EQ(agent_launch::merge_meta(no_data, {}).error(), "Node execution_data must be an object.");
  Json string_meta = {{"execution_data", {{"meta", "x"}}}};
  EXPECT_EQ(agent_launch::merge_meta(string_meta, {}).error(), "Node execution_data.meta must be an object.");
}

}  // namespace
