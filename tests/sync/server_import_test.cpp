// Folding the server's workspaces and messages into a real store file, and queueing the page's
// commit-graph snapshot.
#include <gtest/gtest.h>

#include "common/json.h"
#include "sync/server_import.h"
#include "sync_fixture.h"

namespace {

using common::Json;

// Folds server payloads into a real store and compares the resulting rows as text, one line per
// row with "|" between columns and "-" for NULL. Two fixtures wrap the main calls: merge files
// workspaces under user "me", and hydrate adds nodes to workspace "W"; the commit-graph test calls
// its function directly. A test first puts the store in its starting state, then makes the call,
// then checks both the returned value and what is stored. Raw SQL sets the columns that the
// seeding helpers leave alone.
class ServerWorkspaces : public sync_test::SyncStore {
 protected:
  Result<std::vector<db::LocalWorkspaceRow>> merge(std::vector<std::string> payloads, const std::string& account = "acct") {
    return cloud_sync::merge_server_workspaces(*store, "me", account, payloads);
  }
  // Text timestamps such as created_at hold milliseconds, hence the factor of 1000;
  // local_updated_at holds plain seconds and is compared with kStartSeconds itself.
  const std::string now_text = std::to_string(kStartSeconds * 1000);
};

TEST_F(ServerWorkspaces, NewAndKnownWorkspacesAreFoldedInWithoutDisturbingLocalWork) {
  add_workspace("known", std::nullopt, std::nullopt, "Old name");  // nobody's: becomes mine
  add_workspace("renamed", "me", "acct", "My name");
  // The dirty flag must protect the local name and the edit's timestamp. The existing link "srv"
  // and its ack time stay too; of the columns checked below only server_version moves on, to v4.
  exec("UPDATE local_workspaces SET name_dirty = 1, updated_at = 'local-edit', server_workspace_id = 'srv', "
       "server_ack_at = 'acked' WHERE id = 'renamed'");
  add_workspace("deleted", "me", "acct", "Deleted here");
  exec("UPDATE local_workspaces SET deleted_at = '9' WHERE id = 'deleted'");
  add_workspace("elsewhere", "me", "other", "Other account");
  add_workspace("elsewhere-here", "me", "other", "Connected");
  // The repository path sets this row apart from "elsewhere". Both are filed under account
  // "other", but this one is connected here, so the merge moves it to "acct" and takes the server
  // name, while "elsewhere" stays as it is.
  exec("UPDATE local_workspaces SET local_repo_path = '/repo' WHERE id = 'elsewhere-here'");
  // Whole rows are captured, not chosen columns, so a change to any field of these two would show.
  const std::string untouched = query("SELECT * FROM local_workspaces WHERE id IN ('deleted', 'elsewhere')");

  // A camelCase timestamp key that is present wins even when null, so "new" gets the current time
  // as its version and not "ignored". For the base commit the snake_case key wins: "new2" gets b2,
  // not b3. The last three entries have no usable string id and are skipped without failing the
  // call.
  auto rows = merge({
      R"({"id":"new","updatedAt":null,"updated_at":"ignored","baseCommitSha":"b1"})",
      R"({"id":"new2","name":"Named","updated_at":"v2","base_commit_sha":"b2","baseCommitSha":"b3"})",
      R"({"id":"known","name":"Server name","updatedAt":"v3"})",
      R"({"id":"renamed","name":"Server name","updatedAt":"v4"})",
      R"({"id":"deleted","name":"Revived?"})",
      R"({"id":"elsewhere","name":"Taken?"})",
      R"({"id":"elsewhere-here","name":"Server name"})",
      "not json",
      R"({"id":7,"name":"numeric id"})",
      R"(["id"])",
  });
  ASSERT_TRUE(rows) << rows.error();

  EXPECT_EQ(query("SELECT id, user_id, name, base_commit_sha, connection_status, sync_status, created_at, updated_at, "
                  "local_updated_at, server_workspace_id, server_ack_at, server_version, cloud_backup_enabled, "
                  "cloud_account_id, name_dirty, metadata_dirty FROM local_workspaces WHERE id LIKE 'new%' ORDER BY id"),
            "new|me|Untitled workspace|b1|remote_unconnected|synced|" + now_text + "|" + now_text + "|" +
                std::to_string(kStartSeconds) + "|new|" + now_text + "|" + now_text + "|1|acct|0|0\n"
                "new2|me|Named|b2|remote_unconnected|synced|" + now_text + "|" + now_text + "|" +
                std::to_string(kStartSeconds) + "|new2|" + now_text + "|v2|1|acct|0|0\n");
  // "known" records v3 as its server_version, but its updated_at is the time of the merge.
  // "elsewhere-here" came without a version, so there the merge time stands in for it.
  EXPECT_EQ(query("SELECT id, user_id, name, updated_at, server_workspace_id, server_ack_at, server_version, "
                  "cloud_backup_enabled, cloud_account_id FROM local_workspaces "
                  "WHERE id IN ('known', 'renamed', 'elsewhere-here') ORDER BY id"),
            "elsewhere-here|me|Server name|" + now_text + "|elsewhere-here|" + now_text + "|" + now_text + "|1|acct\n"
            "known|me|Server name|" + now_text + "|known|" + now_text + "|v3|1|acct\n"
            "renamed|me|My name|local-edit|srv|acked|v4|1|acct\n");
  EXPECT_EQ(query("SELECT * FROM local_workspaces WHERE id IN ('deleted', 'elsewhere')"), untouched);

  // The answer is the user's listing for the account.
  std::vector<std::string> ids;
  for (const auto& row : *rows) ids.push_back(row.id);
  // Sorting keeps the check independent of the order in which the rows come back.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"elsewhere-here", "known", "new", "new2", "renamed"}));
  EXPECT_EQ(count("local_sync_events"), 0);  // imported rows queue nothing
}

TEST_F(ServerWorkspaces, AnIdOwnedByAnotherUserFailsTheWholeMerge) {
  add_workspace("theirs", "you");
  // "first" would be accepted on its own. It precedes the clash so that the row count below shows
  // it was undone with the rest.
  auto rows = merge({R"({"id":"first"})", R"({"id":"theirs","name":"Shared repo"})"});
  ASSERT_FALSE(rows);
  // The message quotes the name from the payload, not the local row's name "W".
  EXPECT_EQ(rows.error(), "Cannot merge server workspace \"Shared repo\" with id \"theirs\": a workspace of another "
                          "local user has that id.");
  EXPECT_EQ(count("local_workspaces"), 1);
}

TEST_F(ServerWorkspaces, MergingRehomesOnlyTheAccountsOwnRows) {
  add_workspace("acct-owned", "acct");           // filed under the account id by an earlier version
  add_workspace("stranger", "someone-else");     // another user's: never taken over here
  // Rehoming does not depend on payloads: an empty list still moves "acct-owned" from user "acct"
  // to "me" and switches on its backup to that account.
  auto rows = merge({});
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(query("SELECT id, user_id, cloud_account_id, cloud_backup_enabled FROM local_workspaces ORDER BY id"),
            "acct-owned|me|acct|1\nstranger|someone-else|-|0\n");
}

class Hydration : public sync_test::SyncStore {
 protected:
  // On success the result is the number of nodes inserted; skipped payloads are not counted.
  Result<uint64_t> hydrate(std::vector<std::string> payloads) {
    return cloud_sync::hydrate_local_nodes_from_server(*store, "W", payloads);
  }
};

TEST_F(Hydration, AddsOnlyMissingNodesAndLeavesLocalWorkAlone) {
  // The node is in another workspace and soft-deleted, yet its id still counts as taken, so the
  // server copy may change neither its payload nor its deleted_at.
  add_node("existing", "OTHER", std::nullopt, "user", std::nullopt, R"({"local":true})");
  exec("UPDATE local_nodes SET deleted_at = 'x' WHERE id = 'existing'");
  // An outbox event that is pending, in flight or dead keeps its node from being imported; a
  // synced one does not.
  add_event("e1", "W", "node", "pending-node", "node.update_terminal", "pending");
  add_event("e2", "W", "node", "flying-node", "node.tags.add", "in_flight");
  add_event("e3", "W", "node", "dead-node", "node.delete", "dead");
  add_event("e4", "W", "node", "synced-node", "node.update_terminal", "synced");
  // A run that needs the user or failed its finalization holds back its assistant node, but only
  // in the workspace being hydrated: "parked-elsewhere" has the same status as "parked" and is
  // still imported.
  exec_script("INSERT INTO agent_run_ledger (run_id, assistant_node_id, workspace_id, status, phase, started_at, updated_at)"
              " VALUES ('r1', 'parked', 'W', 'needs_user_action', 'x', 1, 1),"
              " ('r2', 'broken-final', 'W', 'failed_finalization', 'x', 1, 1),"
              " ('r3', 'parked-elsewhere', 'OTHER', 'needs_user_action', 'x', 1, 1),"
              " ('r4', 'done', 'W', 'completed', 'x', 1, 1)");

  // "foreign" is dropped because it names another workspace. A workspaceId that is not a string,
  // here 5, is treated as absent, so that node lands in W.
  auto added = hydrate({
      R"({"id":"full","workspaceId":"W","parentId":"p","role":"user","content":"hi","status":"completed",
          "thread_id":"t","execution_data":null,"promptTokens":1,"completionTokens":2.0,"totalTokens":-3,
          "baseCommitSha":"b","output_commit_sha":"o","baseSelectedFromNodeId":"s","git_branch_name":"g",
          "createdAt":"C","updatedAt":"U","controlledByNodeId":" boss "})",
      R"({"id":"bare"})",
      R"({"id":"existing","content":"server copy"})",
      R"({"id":"foreign","workspaceId":"OTHER"})",
      R"({"id":"numeric-workspace","workspaceId":5})",
      R"({"id":"pending-node"})", R"({"id":"flying-node"})", R"({"id":"dead-node"})", R"({"id":"synced-node"})",
      R"({"id":"parked"})", R"({"id":"broken-final"})", R"({"id":"parked-elsewhere"})", R"({"id":"done"})",
      "not json", R"({"id":null})", "[]",
  });
  ASSERT_TRUE(added) << added.error();
  // Ten of the 16 payloads are skipped: one taken id, one foreign node, three with outbox work,
  // two with unsettled runs and three without a usable id.
  EXPECT_EQ(*added, 6u);
  EXPECT_EQ(query("SELECT id FROM local_nodes WHERE workspace_id = 'W' ORDER BY id"),
            "bare\ndone\nfull\nnumeric-workspace\nparked-elsewhere\nsynced-node\n");
  EXPECT_EQ(query("SELECT payload_json, deleted_at FROM local_nodes WHERE id = 'existing'"), "{\"local\":true}|x\n");

  const std::string now = std::to_string(kStartSeconds), now_text = std::to_string(kStartSeconds * 1000);
  // The token count 2.0 is not written as an integer and ends up NULL, while -3 is kept. " boss "
  // loses its spaces. An explicit null for execution_data is stored as the text null, whereas the
  // missing key of "bare" gives an SQL NULL.
  EXPECT_EQ(query("SELECT workspace_id, parent_id, controlled_by_node_id, role, content, status, thread_id, "
                  "execution_data_json, prompt_tokens, completion_tokens, total_tokens, base_commit_sha, "
                  "output_commit_sha, base_selected_from_node_id, git_branch_name, created_at, updated_at, "
                  "deleted_at, local_updated_at, server_ack_at FROM local_nodes WHERE id = 'full'"),
            "W|p|boss|user|hi|completed|t|null|1|-|-3|b|o|s|g|C|U|-|" + now + "|" + now + "\n");
  // The defaults fill the columns only; payload_json keeps the object as the server sent it.
  EXPECT_EQ(query("SELECT role, content, status, execution_data_json, created_at, updated_at, payload_json "
                  "FROM local_nodes WHERE id = 'bare'"),
            "assistant||-|-|" + now_text + "|" + now_text + "|{\"id\":\"bare\"}\n");
}

TEST_F(Hydration, RebuildsAMissingTimelineFromTheJournal) {
  // This journal row is the sole source for the timeline, since the payload below carries no
  // execution_data.
  exec("INSERT INTO agent_run_events (run_id, assistant_node_id, seq, event_type, payload, timestamp) "
       "VALUES ('r', 'a1', 1, 'thinking', ?1, 1)",
       R"({"type":"thinking","text":"hmm","timestamp":5})");
  auto added = hydrate({R"({"id":"a1","role":"assistant","z":1})"});
  ASSERT_TRUE(added) << added.error();
  auto payload = common::parse_json(scalar("SELECT payload_json FROM local_nodes WHERE id = 'a1'"));
  ASSERT_TRUE(payload);
  ASSERT_TRUE((*payload)["execution_data"]["timeline"].is_array()) << payload->dump();
  EXPECT_EQ((*payload)["execution_data"]["timeline"][0]["type"], "thinking");
}

TEST_F(Hydration, AFailingInsertLeavesNothingOfTheCall) {
  // RAISE(ABORT) undoes only the failing statement, so "good" disappears only if the call rolls
  // back its whole transaction.
  exec_script("CREATE TRIGGER refuse BEFORE INSERT ON local_nodes WHEN NEW.id = 'bad' "
              "BEGIN SELECT RAISE(ABORT, 'node refused'); END");
  auto added = hydrate({R"({"id":"good"})", R"({"id":"bad"})", R"({"id":"after"})"});
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error(), "node refused");
  EXPECT_EQ(count("local_nodes"), 0);
}

TEST_F(ServerWorkspaces, TheCommitGraphSnapshotIsQueuedAsGiven) {
  // The cloud account decides the outcome: "backed" has one and gets an outbox row, "local" has
  // none.
  add_workspace("backed", "me", "acct");
  add_workspace("local", "me");
  // The outer spaces would be lost if the payload were parsed and written out again, so the
  // equality below shows it is kept byte for byte.
  const std::string payload = R"( {"commits":[]} )";
  auto queued = cloud_sync::enqueue_local_commit_graph_sync(*store, "backed", "me", payload, std::string("m1"));
  ASSERT_TRUE(queued) << queued.error();
  EXPECT_EQ(queued->status, "pending");
  EXPECT_EQ(queued->payload_json, payload);
  EXPECT_EQ(queued->cloud_account_id, "acct");
  // Only the tail of the key is checked: the event type, the workspace id and the caller's last
  // argument.
  EXPECT_TRUE(queued->idempotency_key.ends_with(":commit_graph.git_sync_ingest:backed:m1")) << queued->idempotency_key;
  EXPECT_EQ(queued->entity_type, "commit_graph");

  auto local = cloud_sync::enqueue_local_commit_graph_sync(*store, "local", "me", payload, std::nullopt);
  ASSERT_TRUE(local) << local.error();
  EXPECT_EQ(local->status, "local_only");
  // Without an account the answer is made up but not stored: its id follows from the event type
  // and workspace, and the count stays at the one row queued for "backed".
  EXPECT_EQ(local->id, "local-only:commit_graph.git_sync_ingest:local");
  EXPECT_EQ(count("local_sync_events"), 1);
}

}  // namespace
