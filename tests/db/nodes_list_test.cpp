/*
 * Checks what the node reads hand out: which nodes a workspace listing includes, the sync state
 * worked out from acknowledgements and outbox rows, and the payload completed from columns and
 * bounded in size. Rows are put in by the upsert or by direct SQL when the test needs a state the
 * upsert would not produce, then read back through db::nodes. Two groups at the end need no store
 * and test the text functions that edit and screen payloads without parsing them into a tree.
 */
#include <gtest/gtest.h>

#include "db/payload/tool_output.h"
#include "db/nodes/listing_payload.h"
#include "nodes_fixture.h"
#include "support/run_command.h"
#include "support/test_app.h"

namespace {

using common::Json;
using nodes_test::StoreFixture;

// Adds outbox rows and a listing keyed by node id to the store fixture.
class NodeListing : public StoreFixture {
 protected:
  // An outbox row for a node event.
  void outbox(const std::string& id, const std::string& node, const std::string& status, int attempts,
              const std::string& next_attempt_sql, const std::string& error_sql, int updated_at) {
    // next_attempt_sql and error_sql are pasted in as SQL, so a caller passes a number, NULL or a
    // text with its own quotes. The idempotency key is made from the id, so distinct ids give
    // distinct keys.
    exec_script("INSERT INTO local_sync_events (id, workspace_id, entity_type, entity_id, event_type, payload_json, "
         "idempotency_key, status, attempt_count, next_attempt_at, last_error, created_at, updated_at) VALUES ('" +
         id + "', 'w1', 'node', '" + node + "', 'node.upsert', '{}', 'key-" + id + "', '" + status + "', " +
         std::to_string(attempts) + ", " + next_attempt_sql + ", " + error_sql + ", 1, " +
         std::to_string(updated_at) + ")");
  }

  // Each row goes through its compact JSON text and back, so the tests compare what a consumer of
  // that text would see. The map loses the listing order; a test about order has to read the list
  // itself.
  std::map<std::string, Json> listed(const std::string& workspace = "w1") {
    auto rows = read(db::nodes::list_local_nodes_for_workspace, workspace);
    EXPECT_TRUE(rows) << rows.error();
    std::map<std::string, Json> out;
    for (const auto& row : rows.value_or(std::vector<db::LocalNodeRow>{})) {
      out[row.node_id] = Json::parse(common::to_compact(db::to_json(row)));
    }
    return out;
  }
};

TEST_F(NodeListing, HiddenInsightAndTombstonedNodesAreLeftOut) {
  // The flag hides a node as JSON true or the number 1, but not as the text "1" or false, and it
  // is looked for in execution_data.meta, not at the top level.
  struct Case {
    const char* node;
    const char* payload;
    bool listed;
  } cases[] = {
      {"plain", R"({"role":"user"})", true},
      {"hidden_true", R"({"execution_data":{"meta":{"quillbay_hidden_node":true}}})", false},
      {"hidden_one", R"({"execution_data":{"meta":{"quillbay_hidden_node":1}}})", false},
      {"hidden_text", R"({"execution_data":{"meta":{"quillbay_hidden_node":"1"}}})", true},
      {"hidden_false", R"({"execution_data":{"meta":{"quillbay_hidden_node":false}}})", true},
      {"insight_run", R"({"execution_data":{"meta":{"quillbay_insight_run":true}}})", false},
      {"flag_elsewhere", R"({"quillbay_hidden_node":true})", true},
  };
  for (const auto& c : cases) upsert(c.node, c.payload);
  upsert("other_workspace", "{}", "w2");
  upsert("tombstoned", "{}");
  exec_script("UPDATE local_nodes SET deleted_at = 'x' WHERE id = 'tombstoned'");

  auto rows = listed();
  for (const auto& c : cases) EXPECT_EQ(rows.count(c.node), c.listed ? 1u : 0u) << c.node;
  // The four are plain, hidden_text, hidden_false and flag_elsewhere. The total also proves that
  // the tombstoned node and the one of w2 are absent.
  EXPECT_EQ(rows.size(), 4u);
  // Hidden nodes are still returned by the single-node reads.
  EXPECT_TRUE(read(db::nodes::get_local_node_payload, "hidden_true").value());
  EXPECT_TRUE(read(db::nodes::get_local_node_workspace_and_payload, "hidden_true").value());
  // A tombstone, unlike the hidden flag, also takes the node out of the single reads.
  EXPECT_FALSE(read(db::nodes::get_local_node_workspace_and_payload, "tombstoned").value());
}

TEST_F(NodeListing, OutboxStateAndAcknowledgement) {
  for (auto node : {"quiet", "acked", "acked_rfc", "retrying", "dead", "synced_only"}) upsert(node, "{}");
  // Seconds held as text become a number in the listing, 1700000123. The date form set on the next
  // line still counts as acknowledged but gives a null serverAckAt.
  exec_script("UPDATE local_nodes SET server_ack_at = '1700000123' WHERE id IN ('acked', 'dead', 'synced_only')");
  exec_script("UPDATE local_nodes SET server_ack_at = '2024-01-01T00:00:00.000Z' WHERE id = 'acked_rfc'");
  // For this node the attempts 2, 4 and 7 give 7. The next attempt is 300, the smaller of 500 and
  // 300, since the 100 belongs to the dead row. The two errors at time 20 beat the one at 10, and
  // "b error" is larger than "a error".
  outbox("e1", "retrying", "pending", 2, "500", "'old error'", 10);
  outbox("e2", "retrying", "in_flight", 4, "300", "'b error'", 20);
  outbox("e3", "retrying", "dead", 7, "100", "'a error'", 20);
  outbox("e4", "dead", "dead", 3, "100", "'gave up'", 5);
  outbox("e5", "synced_only", "synced", 9, "100", "'ignored'", 50);

  auto rows = listed();
  // Compares the five sync fields together, so a case cannot get its status right while a count or
  // an error leaks in from another row.
  auto expect = [&](const char* node, const char* sync, Json ack, int retry, Json next, Json error) {
    const Json& row = rows.at(node);
    EXPECT_EQ(row["syncStatus"], sync) << node;
    EXPECT_EQ(row["serverAckAt"], ack) << node;
    EXPECT_EQ(row["retryAttempt"], retry) << node;
    EXPECT_EQ(row["nextRetryAt"], next) << node;
    EXPECT_EQ(row["lastUploadError"], error) << node;
  };
  // With neither an acknowledgement nor an outbox row a node is still local_only.
  expect("quiet", "local_only", nullptr, 0, nullptr, nullptr);
  expect("acked", "persisted", 1700000123, 0, nullptr, nullptr);
  expect("acked_rfc", "persisted", nullptr, 0, nullptr, nullptr);
  // Dead rows count for the attempt and the error but not for the next attempt; the latest error
  // wins, a tie of times going to the larger text.
  expect("retrying", "local_only", nullptr, 7, 300, "b error");
  // An unfinished outbox row outweighs the acknowledgement: the node was acknowledged once, yet it
  // reads local_only while serverAckAt stays visible. A synced row, as in the next case, adds
  // neither its 9 attempts nor its error.
  expect("dead", "local_only", 1700000123, 3, nullptr, "gave up");
  expect("synced_only", "persisted", 1700000123, 0, nullptr, nullptr);
}

TEST_F(NodeListing, PayloadIsCompletedFromTheColumns) {
  upsert("n1", R"({"role":"assistant","threadId":"t1","output_commit_sha":"o1","controlledByNodeId":"stale"})");
  // The second write drops the thread and the commit from the payload. The columns keep them, and
  // the listing puts them back under both spellings of the thread key.
  upsert("n1", R"({"role":"assistant","controlledByNodeId":"stale","keep":true})");
  upsert("n2", R"({"role":"user","output_commit_sha":"mine"})");
  // Emptying the column while the payload still says "mine" shows that a null column does not wipe
  // the payload's commit.
  exec_script("UPDATE local_nodes SET output_commit_sha = NULL WHERE id = 'n2'");
  // This row has no payload_json, so the listing has to build the whole payload from the other
  // columns.
  exec_script("INSERT INTO local_nodes (id, workspace_id, parent_id, role, content, thread_id, execution_data_json, "
       "prompt_tokens, created_at, updated_at, local_updated_at) VALUES "
       "('legacy', 'w1', 'p0', 'user', 'hello', 't9', '{\"meta\":{}}', 4, 'c', 'u', 1)");

  auto rows = listed();
  Json n1 = Json::parse(rows.at("n1")["payload"].get<std::string>());
  EXPECT_EQ(n1["threadId"], "t1");
  EXPECT_EQ(n1["thread_id"], "t1");
  EXPECT_EQ(n1["output_commit_sha"], "o1");
  EXPECT_EQ(n1["controlledByNodeId"], "stale");
  EXPECT_EQ(n1["keep"], true);
  EXPECT_EQ(rows.at("n1")["controlledByNodeId"], "stale");
  Json n2 = Json::parse(rows.at("n2")["payload"].get<std::string>());
  EXPECT_EQ(n2["output_commit_sha"], "mine");
  EXPECT_EQ(n2["threadId"], nullptr);
  EXPECT_EQ(n2["controlled_by_node_id"], nullptr);

  // Keys come out sorted, absent columns as null, and the execution data as a nested object, not
  // as text inside text.
  EXPECT_EQ(rows.at("legacy")["payload"].get<std::string>(),
            R"({"base_commit_sha":null,"base_selected_from_node_id":null,"completionTokens":null,"content":"hello",)"
            R"("controlledByNodeId":null,"controlled_by_node_id":null,"createdAt":"c","execution_data":{"meta":{}},)"
            R"("git_branch_name":null,"id":"legacy","output_commit_sha":null,"parentId":"p0","promptTokens":4,)"
            R"("role":"user","status":null,"threadId":"t9","thread_id":"t9","totalTokens":null,"updatedAt":"u",)"
            R"("workspaceId":"w1"})");
  // Oldest local write first.
  auto list = read(db::nodes::list_local_nodes_for_workspace, "w1").value();
  // The legacy row has local_updated_at 1, while the upserts stamped theirs from the clock, so it
  // leads although it was inserted last.
  EXPECT_EQ(list.front().node_id, "legacy");
}

TEST_F(NodeListing, ToolOutputsAreBoundedOnEveryRead) {
  const std::string big(tool_output::kBound + 1000, 'x');
  const std::string exact(tool_output::kBound, 'y');
  Json long_output = {{"role", "assistant"}, {"toolOutput", big}};
  // The output is exactly at the bound while the payload as a whole is longer because of z. It
  // must come back whole: the limit is on the output, not on the payload.
  Json at_bound = {{"role", "assistant"}, {"toolOutput", exact}, {"z", std::string(1000, 'z')}};
  // Stored directly: the upsert keeps what it is given, the reads bound it.
  exec_script("INSERT INTO local_nodes (id, workspace_id, role, payload_json, created_at, updated_at, local_updated_at) "
       "VALUES ('big', 'w1', 'assistant', '" + long_output.dump() + "', 'c', 'u', 1), "
       "('exact', 'w1', 'assistant', '" + at_bound.dump() + "', 'c', 'u', 2)");

  auto rows = listed();
  Json listed_big = Json::parse(rows.at("big")["payload"].get<std::string>());
  EXPECT_EQ(listed_big["toolOutput"].get<std::string>().size(), tool_output::kBound);
  EXPECT_EQ(Json::parse(rows.at("exact")["payload"].get<std::string>())["toolOutput"], exact);
  auto single = read(db::nodes::get_local_node_payload, "big").value();
  ASSERT_TRUE(single);
  EXPECT_EQ(Json::parse(*single)["toolOutput"].get<std::string>().size(), tool_output::kBound);
  auto with_workspace = read(db::nodes::get_local_node_workspace_and_payload, "big").value();
  ASSERT_TRUE(with_workspace);
  EXPECT_EQ(with_workspace->workspace_id, "w1");
  // The cut is made inside the string value, so the text still closes as an object and is shorter
  // than the raw output alone.
  EXPECT_EQ(*with_workspace->payload.rbegin(), '}');
  EXPECT_LT(with_workspace->payload.size(), big.size());
}

TEST_F(NodeListing, SingleReadsAndControlEdges) {
  upsert("root", R"({"role":"user"})");
  upsert("child", R"({"role":"assistant","parentId":"root","controlled_by_node_id":"boss"})");
  // Left out of the edges because its workspace belongs to another user. user_node below is left
  // out for its role, and root has no controller, which leaves child.
  upsert("other", R"({"role":"assistant","controlled_by_node_id":"boss"})", "w_other_user");
  upsert("user_node", R"({"role":"user","controlled_by_node_id":"boss"})");
  exec_script("INSERT INTO local_workspaces (id, user_id, name, created_at, updated_at, local_updated_at) VALUES "
       "('w1', 'me', 'one', 'c', 'u', 1), ('w_other_user', 'you', 'two', 'c', 'u', 1)");
  EXPECT_EQ(read(db::nodes::get_local_node_parent_id, "child").value(), "root");
  EXPECT_EQ(read(db::nodes::get_local_node_parent_id, "root").value(), std::nullopt);
  // A missing node and a node without a parent give the same empty value, so a caller cannot tell
  // them apart from this read.
  EXPECT_EQ(read(db::nodes::get_local_node_parent_id, "missing").value(), std::nullopt);
  EXPECT_EQ(read(db::nodes::get_local_node_payload, "missing").value(), std::nullopt);

  auto edges = read(db::nodes::list_local_agent_control_edges_for_user, "me").value();
  ASSERT_EQ(edges.size(), 1u);
  EXPECT_EQ(edges[0].node_id, "child");
  EXPECT_EQ(edges[0].controlled_by_node_id, "boss");
}

TEST(ListingPayload, TopLevelMembersAreSetWithoutTouchingNestedOnes) {
  const std::vector<std::pair<std::string_view, Json>> members = {{"threadId", "t1"}, {"controlledByNodeId", nullptr}};
  // A key that exists has its value replaced in place; a missing one is added right before the
  // closing brace, in the order given. Spacing and other members stay byte for byte. Brackets and
  // escaped quotes inside strings must not end a value early, and of a doubled key the first is
  // replaced.
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {R"({"a":1})", R"({"a":1,"threadId":"t1","controlledByNodeId":null})"},
      {R"({})", R"({"threadId":"t1","controlledByNodeId":null})"},
      {R"({"threadId":"old","x":{"threadId":"nested"},"controlledByNodeId":"boss"})",
       R"({"threadId":"t1","x":{"threadId":"nested"},"controlledByNodeId":null})"},
      {R"( { "s" : "a \"}\\" , "threadId" : [1,{"b":"]"}] } )",
       R"( { "s" : "a \"}\\" , "threadId" : "t1" ,"controlledByNodeId":null} )"},
      {R"({"threadId":1,"threadId":2})", R"({"threadId":"t1","threadId":2,"controlledByNodeId":null})"},
      // Not an object, or a top level that does not scan: unchanged.
      {"null", "null"},
      {"[1]", "[1]"},
      {R"({"a":1)", R"({"a":1)"},
      {R"({"a" 1})", R"({"a" 1})"},
      {R"({"a":"open})", R"({"a":"open})"},
      {R"({"a":1} x)", R"({"a":1} x)"},
  };
  for (const auto& c : cases) EXPECT_EQ(db::set_top_level_members(c.text, members), c.expected) << c.text;
}

TEST(ListingPayload, OverlongStringScreen) {
  struct Case {
    const char* text;
    bool longer;
  } cases[] = {
      {R"({"k":"abc","key":1})", false}, {R"({"k":"abcd"})", true}, {R"({"k":"a\"c","x":"\\"})", true},
      {R"({"k":"ab\\","x":"yz"})", true}, {R"({"k":"a\\","x":"yz"})", false}, {R"({"k":"abcd)", true},
  };
  for (const auto& c : cases) EXPECT_EQ(db::has_string_longer_than(c.text, 3), c.longer) << c.text;
}

}  // namespace
