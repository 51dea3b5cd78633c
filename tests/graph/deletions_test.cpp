// Branch and workspace deletion: tombstones, placeholders, the outbox row, the listings, and what
// stays when queueing the event fails.
#include "graph/deletions.h"

#include <gtest/gtest.h>

#include "db/ledger/ledger.h"
#include "graph_edits_fixture.h"

namespace {

using common::Json;
using std::string;

class Deletions : public graph_test::GraphEditsFixture {
 protected:
  // root <- child <- grandchild <- great; a sibling of root; child <- other (in w2); parent above.
  void add_family(const string& workspace = "w1") {
    node("parent", {{"role", "user"}}, workspace);
    node("root", {{"role", "user"}, {"parentId", "parent"}, {"content", "keep me"}}, workspace);
    node("sibling", {{"role", "user"}, {"parentId", "parent"}}, workspace);
    node("child", {{"role", "assistant"}, {"parentId", "root"}}, workspace);
    node("grandchild", {{"role", "user"}, {"parentId", "child"}}, workspace);
    node("great", {{"role", "assistant"}, {"parentId", "grandchild"}}, workspace);
    node("other", {{"role", "user"}, {"parentId", "child"}}, "w2");
  }
  Result<db::LocalSyncEventRow> delete_branch(const string& root, const string& workspace = "w1",
                                              const string& user = "me") {
    return graph::delete_branch(*store, workspace, user, root);
  }
  string live(const string& id) { return column(id, "deleted_at") == "NULL" ? "live" : "deleted"; }
  // The run of an assistant node as the ledger holds it, in the given status.
  void ledger_run(const string& node, const string& status) {
    exec_script("INSERT INTO agent_run_ledger (run_id, assistant_node_id, status, phase, started_at, updated_at) "
                "VALUES ('run-" + node + "', '" + node + "', '" + status + "', '" + status + "', 1, 1) "
                "ON CONFLICT(run_id) DO UPDATE SET status = excluded.status");
  }
  static constexpr int64_t kMillis = kStartSeconds * 1000;
};

TEST_F(Deletions, BranchTombstonesTheRootAndItsDescendantsOfTheWorkspaceOnce) {
  add_family();
  EXPECT_EQ(graph::list_deleted_node_roots(*store, "w1").value().size(), 0u);
  clock->advance_millis(700);  // the tombstone text is whole seconds times 1000
  auto row = delete_branch("root");
  ASSERT_TRUE(row) << row.error();
  for (const char* id : {"root", "child", "grandchild", "great"}) {
    EXPECT_EQ(column(id, "deleted_at"), std::to_string(kMillis)) << id;
    EXPECT_EQ(column(id, "local_updated_at"), std::to_string(kStartSeconds)) << id;
  }
  for (const char* id : {"parent", "sibling", "other"}) EXPECT_EQ(live(id), "live") << id;
  EXPECT_EQ(column("root", "content"), "keep me");
  EXPECT_EQ(row->status, "pending");
  EXPECT_EQ(row->event_type, "node.delete");
  EXPECT_EQ(row->entity_type, "node");
  EXPECT_EQ(row->entity_id, "root");
  EXPECT_EQ(row->user_id, "me");
  EXPECT_EQ(row->cloud_account_id, "acct");
  EXPECT_EQ(row->payload_json, R"({"delete_mode":"branch","deleted_at":")" + std::to_string(kMillis) +
                                   R"(","node_id":"root","workspace_id":"w1"})");

  auto listed = graph::list_deleted_node_roots(*store, "w1");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 4u);
  EXPECT_EQ(to_json(listed->front()).dump(), R"({"workspaceId":"w1","nodeId":"root","deletedAt":1700000000})");

  clock->advance_millis(3000);
  ASSERT_TRUE(delete_branch("root"));
  for (const char* id : {"root", "child", "grandchild", "great"})
    EXPECT_EQ(column(id, "deleted_at"), std::to_string(kMillis + 3000)) << "a repeat stamps every row again";
  EXPECT_EQ(events("node.delete"), 2);
}

TEST_F(Deletions, BranchEdgeCases) {
  // A root without a row gets an 'unknown' placeholder; the reply of a workspace without backup is
  // the local-only record.
  auto missing = delete_branch("ghost", "w2");
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(query("SELECT workspace_id, role, content, created_at, updated_at, deleted_at, parent_id FROM local_nodes "
                  "WHERE id = 'ghost'"),
            "w2|unknown||1700000000000|1700000000000|1700000000000|-\n");
  EXPECT_EQ(missing->id, "local-only:node.delete:ghost");
  EXPECT_EQ(missing->status, "local_only");

  // A cycle of parent links ends, with every node on it tombstoned.
  node("a", {{"role", "user"}, {"parentId", "c"}}, "w2");
  node("b", {{"role", "user"}, {"parentId", "a"}}, "w2");
  node("c", {{"role", "user"}, {"parentId", "b"}}, "w2");
  ASSERT_TRUE(delete_branch("a", "w2"));
  for (const char* id : {"a", "b", "c"}) EXPECT_EQ(live(id), "deleted") << id;

  // A root of another workspace is refused, and nothing is written.
  add_family("w1");
  const int64_t events_before = count("local_sync_events");
  auto foreign = delete_branch("root", "w2");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), "Node root belongs to another workspace.");
  EXPECT_EQ(column("root", "workspace_id"), "w1");
  EXPECT_EQ(live("root"), "live");
  EXPECT_EQ(count("local_sync_events"), events_before);
}

// The two deletions that take nodes, each of "w1": the branch below "root", or the whole workspace.
// Each refusal ends "... stop it before deleting its {deletion}."
const std::vector<string> kDeletions = {"branch", "workspace"};

// A run is stopped through its live node in its live workspace: a deletion that would take the node
// of a run the ledger shows admitted and not yet ended (its agent spawned or not) is refused, naming
// that node, with nothing written; a run that ended or is parked for the user holds nothing, nor
// does an unfinished run of a node the deletion does not take (beside the branch, in another
// workspace, or tombstoned already).
TEST_F(Deletions, ADeletionTakingTheNodeOfAnUnfinishedRunIsRefused) {
  add_family();
  ledger_run("other", "running");  // hangs below "child" but lives in another workspace
  node("gone", {{"role", "assistant"}, {"parentId", "parent"}});
  exec("UPDATE local_nodes SET deleted_at = '1' WHERE id = 'gone'");
  ledger_run("gone", "running");  // a run of an earlier version, on a node deleted already
  for (const string& deletion : kDeletions) {
    SCOPED_TRACE(deletion);
    const bool branch = deletion == "branch";
    auto remove = [&] { return branch ? delete_branch("root") : graph::delete_workspace(*store, "w1", "me"); };
    exec("UPDATE local_nodes SET deleted_at = NULL WHERE id <> 'gone'");
    exec("UPDATE local_workspaces SET deleted_at = NULL");
    ledger_run("sibling", branch ? "running" : "completed");
    const int64_t events_before = count("local_sync_events");
    for (const char* status : {"accepted", "preparing_worktree", "spawning", "running", "finalizing"}) {
      ledger_run("great", status);
      auto refused = remove();
      ASSERT_FALSE(refused) << status;
      EXPECT_EQ(refused.error(), "Node great has a running agent; stop it before deleting its " +
                                     deletion + ".");
    }
    for (const char* id : {"parent", "root", "sibling", "child", "grandchild", "great"})
      EXPECT_EQ(live(id), "live") << id;
    EXPECT_EQ(scalar("SELECT deleted_at FROM local_workspaces WHERE id = 'w1'"), "NULL");
    EXPECT_EQ(count("local_sync_events"), events_before);

    for (const char* status : {"completed", "cancelled", "failed_setup", "needs_user_action", "failed_finalization"}) {
      ledger_run("great", status);
      auto deleted = remove();
      ASSERT_TRUE(deleted) << status << ": " << deleted.error();
      EXPECT_EQ(live("great"), "deleted");
    }
  }
  // A branch root without a row whose run is unfinished is refused as well.
  ledger_run("ghost", "accepted");
  auto ghost = delete_branch("ghost");
  ASSERT_FALSE(ghost);
  EXPECT_EQ(ghost.error(), "Node ghost has a running agent; stop it before deleting its branch.");
  EXPECT_EQ(count("local_nodes WHERE id = 'ghost'"), 0);
}

// A run's admission and a deletion taking its node (the branch holding it, or its workspace), in
// either order: the first to commit wins and the other is refused, writing nothing. A run is never
// admitted for a deleted node, nor for a live node of a deleted workspace, and a node is never
// deleted below an admitted run, so every admitted run stays stoppable.
TEST_F(Deletions, OfARunsAdmissionAndADeletionTakingItsNodeTheFirstToCommitWins) {
  add_family();
  auto admit = [&](const string& node) -> Result<db::AgentRunAdmission> {
    db::AgentRunLedgerUpsert run;
    run.run_id = "run-" + node;
    run.assistant_node_id = node;
    run.user_node_id = "grandchild";
    run.workspace_id = "w1";
    run.status = db::RunStatus::accepted;
    run.phase = db::RunPhase::accepted;
    return store->write([&](db::Tx& tx) { return db::ledger::admit_agent_run(tx, run, "{}"); });
  };
  for (const string& deletion : kDeletions) {
    const bool branch = deletion == "branch";
    auto remove = [&] { return branch ? delete_branch("root") : graph::delete_workspace(*store, "w1", "me"); };
    const string event = branch ? "node.delete" : "workspace.delete";
    for (const bool deletion_first : {true, false}) {
      SCOPED_TRACE(deletion + (deletion_first ? ", deletion first" : ", admission first"));
      exec_script(
          "DELETE FROM agent_run_ledger; DELETE FROM agent_run_events; DELETE FROM local_nodes WHERE id = 'late';"
          "UPDATE local_nodes SET deleted_at = NULL; UPDATE local_workspaces SET deleted_at = NULL");
      const int64_t events_before = events(event);
      if (deletion_first) {
        auto deleted = remove();
        ASSERT_TRUE(deleted) << deleted.error();
        auto admitted = admit("great");
        ASSERT_FALSE(admitted);
        EXPECT_EQ(admitted.error(), "Agent node great was not found.");
        EXPECT_EQ(live("great"), "deleted");
        EXPECT_EQ(events(event), events_before + 1);
        if (!branch) {
          // A node written into the deleted workspace afterwards is live, in a workspace no stop reaches.
          node("late", {{"role", "assistant"}, {"parentId", "grandchild"}});
          auto late = admit("late");
          ASSERT_FALSE(late);
          EXPECT_EQ(late.error(), "Agent node late was not found.");
        }
        EXPECT_EQ(count("agent_run_ledger"), 0);
        EXPECT_EQ(count("agent_run_events"), 0);
      } else {
        auto admitted = admit("great");
        ASSERT_TRUE(admitted) << admitted.error();
        auto deleted = remove();
        ASSERT_FALSE(deleted);
        EXPECT_EQ(deleted.error(),
                  "Node great has a running agent; stop it before deleting its " + deletion + ".");
        EXPECT_EQ(count("agent_run_ledger"), 1);
        for (const char* id : {"root", "child", "grandchild", "great"}) EXPECT_EQ(live(id), "live") << id;
        EXPECT_EQ(scalar("SELECT deleted_at FROM local_workspaces WHERE id = 'w1'"), "NULL");
        EXPECT_EQ(events(event), events_before);
      }
    }
  }
}

TEST_F(Deletions, AnotherUsersWorkspaceIsRefusedByBothDeletions) {
  node("n", {{"role", "user"}}, "theirs");
  auto branch = delete_branch("n", "theirs");
  auto workspace = graph::delete_workspace(*store, "theirs", "me");
  for (const auto* reply : {&branch, &workspace}) {
    ASSERT_FALSE(*reply);
    EXPECT_EQ(reply->error(), "Workspace not found for active account.");
  }
  EXPECT_EQ(live("n"), "live");
  EXPECT_EQ(scalar("SELECT deleted_at FROM local_workspaces WHERE id = 'theirs'"), "NULL");
}

TEST_F(Deletions, WorkspaceTombstonesItsLiveNodesAndKeepsEarlierTombstones) {
  node("old", {{"role", "user"}}, "w2");
  node("new", {{"role", "user"}}, "w2");
  ASSERT_TRUE(delete_branch("old", "w2"));
  clock->advance_millis(2000);
  auto row = graph::delete_workspace(*store, "w2", "me");
  ASSERT_TRUE(row) << row.error();
  EXPECT_EQ(row->id, "local-only:workspace.delete:w2");
  EXPECT_EQ(row->payload_json, R"({"deleted_at":"1700000002000","workspace_id":"w2"})");
  EXPECT_EQ(column("old", "deleted_at"), "1700000000000");
  EXPECT_EQ(column("new", "deleted_at"), "1700000002000");
  EXPECT_EQ(query("SELECT user_id, name, sync_status, deleted_at FROM local_workspaces WHERE id = 'w2'"),
            "me|two|local_only|1700000002000\n");

  clock->advance_millis(1000);
  auto placeholder = graph::delete_workspace(*store, "unknown", "me");
  ASSERT_TRUE(placeholder) << placeholder.error();
  EXPECT_EQ(placeholder->status, "local_only") << "a placeholder has no cloud backup";
  EXPECT_EQ(query("SELECT user_id, name, connection_status, sync_status, created_at, deleted_at FROM local_workspaces "
                  "WHERE id = 'unknown'"),
            "me||remote_unconnected|sync_pending|1700000003000|1700000003000\n");

  exec("UPDATE local_workspaces SET deleted_at = 'x', local_updated_at = 0 WHERE id = 'theirs'");
  auto ids = graph::list_deleted_workspace_ids(*store);
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<string>{"theirs", "w2", "unknown"})) << "every user's, oldest first";
}

TEST_F(Deletions, TombstonesStayWhenQueueingFailsAndARepeatCompletesThem) {
  add_family();
  ASSERT_TRUE(graph::delete_workspace(*store, "w1", "me").has_value());
  exec("UPDATE local_nodes SET deleted_at = NULL");
  exec("UPDATE local_workspaces SET deleted_at = NULL");
  const int64_t queued = count("local_sync_events");
  fail_outbox();
  auto branch = delete_branch("root");
  auto workspace = graph::delete_workspace(*store, "w1", "me");
  for (const auto* reply : {&branch, &workspace}) {
    ASSERT_FALSE(*reply);
    EXPECT_EQ(reply->error(), "boom");
  }
  EXPECT_EQ(live("root"), "deleted");
  EXPECT_EQ(live("sibling"), "deleted");
  EXPECT_NE(scalar("SELECT deleted_at FROM local_workspaces WHERE id = 'w1'"), "NULL");
  EXPECT_EQ(count("local_sync_events"), queued);

  exec_script("DROP TRIGGER outbox_boom");
  auto repeat = graph::delete_workspace(*store, "w1", "me");
  ASSERT_TRUE(repeat) << repeat.error();
  EXPECT_EQ(repeat->status, "pending");
  EXPECT_EQ(events("workspace.delete"), 2);
}

}  // namespace
