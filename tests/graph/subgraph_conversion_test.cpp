// Converting a subgraph into a thread: the walk, the new thread, the rewritten nodes, idempotency,
// and refusals that leave nothing behind.
#include "graph/subgraph_conversion.h"

#include <gtest/gtest.h>

#include "graph_edits_fixture.h"

namespace {

using common::Json;
using std::string;

// One tree that crosses two threads. The walk from root should take child and grandchild and stop
// at stray, which is in t2, so below stays out as well. Stray's RUNNING status must not block the
// conversion, because stray is not moved.
class Conversion : public graph_test::GraphEditsFixture {
 protected:
  // In thread t1 of w1: anchor <- root <- child <- grandchild, child <- stray (thread t2) <- below.
  void SetUp() override {
    GraphEditsFixture::SetUp();
    // The session "taken" is there to clash with a requested thread id.
    exec_script("INSERT INTO thread_sessions (id, workspace_id, created_at, updated_at, local_updated_at) VALUES "
                "('t1', 'w1', 'c', 'u', 1), ('t2', 'w1', 'c', 'u', 1), ('taken', 'w1', 'c', 'u', 1)");
    node("anchor", {{"role", "user"}, {"threadId", "t1"}, {"content", "start"}});
    // The padded content becomes the title "Split here", baseCommitSha is copied to the new
    // thread, and extra has to survive the rewrite of the payload.
    node("root", {{"role", "user"}, {"threadId", "t1"}, {"parentId", "anchor"}, {"content", "  Split here \n"},
                  {"baseCommitSha", "abc"}, {"extra", {{"k", 1}}}});
    node("child", {{"role", "assistant"}, {"threadId", "t1"}, {"parentId", "root"}, {"status", "completed"}});
    node("stray", {{"role", "user"}, {"threadId", "t2"}, {"parentId", "child"}, {"status", "RUNNING"}});
    node("below", {{"role", "assistant"}, {"threadId", "t2"}, {"parentId", "stray"}});
    node("grandchild", {{"role", "user"}, {"threadId", "t1"}, {"parentId", "child"}, {"status", "failed"}});
  }
  Result<graph::ConvertSubgraphToThreadResult> convert(const string& root = "root", const string& key = "k1",
                                                       const string& target = "t9", const string& workspace = "w1",
                                                       const string& user = "me") {
    return graph::convert_subgraph_to_thread(*store, workspace, root, key, target, user);
  }
  // Everything a failed conversion must leave as it was.
  string snapshot() {
    // Rows are ordered by id so that two snapshots compare as text. With local_updated_at
    // included, even a write that only restamps a node shows up.
    return query("SELECT id, thread_id, parent_id, payload_json, local_updated_at FROM local_nodes ORDER BY id") +
           query("SELECT id FROM thread_sessions ORDER BY id") +
           query("SELECT COUNT(*) FROM subgraph_thread_conversions") + query("SELECT COUNT(*) FROM local_sync_events");
  }
};

TEST_F(Conversion, MovesTheRootsThreadBelowItIntoANewThread) {
  // The padded arguments must be trimmed before use: the result, the conversion record and the
  // event all hold the bare values.
  auto result = convert(" root ", " k1 ", " t9 ", " w1 ");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->moved_node_ids, (std::vector<string>{"root", "child", "grandchild"}));
  const string now = "1700000000000";
  EXPECT_EQ(to_json(result->thread).dump(),
            R"({"id":"t9","workspaceId":"w1","title":"Split here","status":"active","createdAt":")" + now +
                R"(","updatedAt":")" + now +
                R"(","baseCommitSha":"abc","firstMessageId":"root","parentThreadId":"t1","source":"converted_subgraph","anchorNodeId":"anchor"})");
  EXPECT_EQ(result->source_thread_id, "t1");
  EXPECT_EQ(result->original_parent_id, "anchor");
  EXPECT_EQ(query("SELECT title, status, source, parent_thread_id, anchor_node_id, first_message_id, deleted_at "
                  "FROM thread_sessions WHERE id = 't9'"),
            "Split here|active|converted_subgraph|t1|anchor|root|-\n");

  // Stray keeps child as its parent although child is now in t9. Among the moved nodes only root
  // loses its parent link.
  EXPECT_EQ(query("SELECT id, thread_id, parent_id FROM local_nodes ORDER BY id"),
            "anchor|t1|-\nbelow|t2|stray\nchild|t9|root\ngrandchild|t9|child\nroot|t9|-\nstray|t2|child\n");
  // The payload holds parent and thread under both camelCase and snake_case keys, and both
  // spellings must agree with the columns.
  Json root = payload("root");
  EXPECT_EQ(root["parentId"], nullptr);
  EXPECT_EQ(root["parent_id"], nullptr);
  EXPECT_EQ(root["path_ids"], Json::array());
  EXPECT_EQ(root["depth"], 0);
  EXPECT_EQ(root["threadId"], "t9");
  EXPECT_EQ(root["thread_id"], "t9");
  EXPECT_EQ(root["updatedAt"], now);
  EXPECT_EQ(root["extra"], Json({{"k", 1}}));
  Json grandchild = payload("grandchild");
  // path_ids lists the ancestors inside the new thread from its root down, and depth is their
  // number: root and child give 2. The old anchor is not counted.
  EXPECT_EQ(grandchild["path_ids"], Json::array({"root", "child"}));
  EXPECT_EQ(grandchild["depth"], 2);
  EXPECT_EQ(grandchild["parentId"], "child");
  EXPECT_EQ(column("grandchild", "payload_json"), grandchild.dump()) << "compact, keys sorted";

  EXPECT_EQ(query("SELECT idempotency_key, root_node_id, source_thread_id, target_thread_id, original_parent_id, "
                  "moved_node_ids_json FROM subgraph_thread_conversions"),
            "k1|root|t1|t9|anchor|[\"root\",\"child\",\"grandchild\"]\n");
  const string device = scalar("SELECT value FROM local_app_kv WHERE key = 'device_id'");
  // There is no WHERE, so this also proves that the whole move queues one event, not one per node.
  // Its key joins device, event type, root and request key.
  EXPECT_EQ(query("SELECT entity_type, entity_id, idempotency_key, payload_json FROM local_sync_events"),
            "thread_conversion|root|" + device + ":thread.convert_subgraph:root:k1|" +
                R"({"idempotencyKey":"k1","rootNodeId":"root","targetThreadId":"t9"})" + "\n");
}

TEST_F(Conversion, IsIdempotentByKeyAndByRoot) {
  auto first = convert();
  ASSERT_TRUE(first) << first.error();
  // A conversion really done again would now carry a later createdAt and fail the comparison
  // below.
  clock->advance_millis(5000);
  auto again = convert();
  // A new key and target for a converted root give back the first thread, and t10 is not made.
  // Root has no parent by now, so the earlier conversion must be found before the nested-node
  // check, which would refuse it.
  auto same_root = convert("root", "k2", "t10");
  for (const auto* reply : {&again, &same_root}) {
    ASSERT_TRUE(*reply) << reply->error();
    EXPECT_EQ(to_json(**reply), to_json(*first));
  }
  EXPECT_EQ(count("subgraph_thread_conversions"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM thread_sessions WHERE id IN ('t9', 't10')"), "1");
  EXPECT_EQ(count("local_sync_events"), 1);
}

TEST_F(Conversion, RefusalsLeaveNothingBehind) {
  // An empty parentId counts as no parent, so orphan gets the same error as anchor. Further down,
  // lost names a parent that does not exist and reply is not a user node.
  node("orphan", {{"role", "user"}, {"threadId", "t1"}, {"parentId", ""}});
  node("reply", {{"role", "assistant"}, {"threadId", "t1"}, {"parentId", "anchor"}});
  node("lost", {{"role", "user"}, {"threadId", "t1"}, {"parentId", "vanished"}});
  node("gone", {{"role", "user"}, {"threadId", "t1"}, {"parentId", "anchor"}});
  exec("UPDATE local_nodes SET deleted_at = 'x' WHERE id = 'gone'");
  node("busy", {{"role", "user"}, {"threadId", "t1"}, {"parentId", "anchor"}});
  // Busy itself has no status. Its child blocks the move, in mixed case, and the error names the
  // child.
  node("busy-child", {{"role", "assistant"}, {"threadId", "t1"}, {"parentId", "busy"}, {"status", "Finalizing"}});
  node("elsewhere", {{"role", "user"}, {"parentId", "x"}}, "theirs");
  const string before = snapshot();
  // The calls run while the array is built. The last one has a valid root and fails only when the
  // thread is inserted, so the database's own message comes through.
  struct Case {
    Result<graph::ConvertSubgraphToThreadResult> reply;
    string error;
  } cases[] = {
      {convert("root", " "), "workspaceId, rootNodeId, idempotencyKey, and targetThreadId are required"},
      {convert("elsewhere", "k", "t9", "theirs"), "Workspace not found for active account."},
      {convert("nope"), "Conversion root does not exist"},
      {convert("gone"), "Conversion root does not exist"},
      {convert("orphan"), "Only a nested user node can be converted to a thread"},
      {convert("anchor"), "Only a nested user node can be converted to a thread"},
      {convert("reply"), "Only a nested user node with a valid anchor can be converted to a thread"},
      {convert("lost"), "Only a nested user node with a valid anchor can be converted to a thread"},
      {convert("busy"), "Node busy-child is still active; wait for it to finish before converting"},
      {convert("root", "k1", "taken"), "UNIQUE constraint failed: thread_sessions.id"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.reply) << c.error;
    EXPECT_EQ(c.reply.error(), c.error);
  }
  // The conversion is otherwise valid, so the new thread, the node changes and the conversion
  // record must all be undone when the event fails.
  fail_outbox();
  auto boom = convert();
  ASSERT_FALSE(boom);
  EXPECT_EQ(boom.error(), "boom");
  EXPECT_EQ(snapshot(), before);
}

// Loop-a and loop-b are each other's parent. From loop-a the walk takes loop-b, meets loop-a again
// and must skip it, or it would not end. Loop-c is still reached through loop-b.
TEST_F(Conversion, ACycleOfParentLinksIsWalkedOnce) {
  node("loop-a", {{"role", "user"}, {"threadId", "t1"}, {"parentId", "loop-b"}});
  node("loop-b", {{"role", "assistant"}, {"threadId", "t1"}, {"parentId", "loop-a"}});
  node("loop-c", {{"role", "user"}, {"threadId", "t1"}, {"parentId", "loop-b"}});
  auto result = convert("loop-a");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->moved_node_ids, (std::vector<string>{"loop-a", "loop-b", "loop-c"}));
  EXPECT_EQ(payload("loop-c")["path_ids"], Json::array({"loop-a", "loop-b"}));
}

// A node that is cancelling still blocks, a cancelled one does not. Waiting for the user and an
// empty status do not block either.
TEST(ActiveNodeStatus, RunningAndLaunchingStatusesBlockInAnyCase) {
  for (const char* status : {"queued", "Pending", "RUNNING", "working", "starting", "streaming", "cancelling",
                             "creating", "initializing", "preparing_worktree", "finalizing"})
    EXPECT_TRUE(graph::is_active_node_status(status)) << status;
  for (const char* status : {"completed", "failed", "cancelled", "error", "needs_user_action", ""})
    EXPECT_FALSE(graph::is_active_node_status(status)) << status;
}

}  // namespace
