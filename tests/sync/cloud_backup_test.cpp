// The server address, the capability answer, and switching a workspace's cloud backup on with its
// bootstrap snapshot, on real store files.
#include <gtest/gtest.h>

#include "common/json.h"
#include "db/store.h"
#include "sync/cloud_backup.h"
#include "commands/page_commands.h"
#include "ipc/command_registry.h"
#include "sync/server_config.h"
#include "sync_fixture.h"
#include "support/test_app.h"

namespace {

using common::Json;
using config::ServerUrlRefusal;
using sync_test::ScopedEnv;

TEST(ServerBaseUrl, AcceptsHttpsAndLoopbackHttpAsWritten) {
  const struct {
    // None stands for an unset variable, which is refused just like an empty or blank one.
    std::optional<std::string> raw;
    std::optional<std::string> accepted;  // none: refused
    // Rows that leave this out expect the general refusal, so a refused row names a reason just
    // where plain http meets a remote host. Accepted rows carry the default too, but it is not
    // compared.
    ServerUrlRefusal refusal = ServerUrlRefusal::invalid;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {" \t ", std::nullopt},
      {"  HTTP://127.0.0.1:9/api//  ", "HTTP://127.0.0.1:9/api"},
      {"https://cloud.example.com/", "https://cloud.example.com"},
      {"https://cloud.example.com/v1/ /", "https://cloud.example.com/v1"},
      {"https://[::1]/x", "https://[::1]/x"},
      {"http://127.1:8080", "http://127.1:8080"},
      {"http://[::1]:8080/", "http://[::1]:8080"},
      {"http://LocalHost:3000", "http://LocalHost:3000"},
      {"http://127.255.0.9", "http://127.255.0.9"},
      {"http://example.com", std::nullopt, ServerUrlRefusal::plain_http_to_remote_host},
      {"http://128.0.0.1", std::nullopt, ServerUrlRefusal::plain_http_to_remote_host},
      {"http://127.0.0.1.example.com", std::nullopt, ServerUrlRefusal::plain_http_to_remote_host},
      {"http://[::2]", std::nullopt, ServerUrlRefusal::plain_http_to_remote_host},
      // Our parser and the HTTP client must both see a loopback host.
      {"http://127.0.0.1\\@example.com/", std::nullopt, ServerUrlRefusal::plain_http_to_remote_host},
      {"http://127.0.0.1:80@example.com", std::nullopt, ServerUrlRefusal::plain_http_to_remote_host},
      {"https://cloud.example.com?x=1", std::nullopt},
      {"https://cloud.example.com/?", std::nullopt},
      {"https://cloud.example.com#", std::nullopt},
      {"cloud.example.com", std::nullopt},
      {"ftp://cloud.example.com", std::nullopt},
      {"file:///srv/cloud", std::nullopt},
      {"https://", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw.value_or("<unset>"));
    auto checked = config::check_server_base_url(c.raw);
    if (c.accepted) {
      // The assertion has to stop the test here, because the next line reads the value and an
      // expected without one must not be dereferenced.
      ASSERT_TRUE(checked);
      EXPECT_EQ(*checked, *c.accepted);
    } else {
      // The streamed value is evaluated only when the assertion fails, which is exactly when there
      // is a value to print.
      ASSERT_FALSE(checked) << *checked;
      EXPECT_EQ(checked.error(), c.refusal);
    }
  }
}

// One app and one command table serve the whole test while the variable changes around them. An
// address remembered from the first call would make the second capability answer wrong.
TEST(ServerBaseUrl, TheCapabilityCommandReadsTheVariableAtEveryCall) {
  test_support::TempDir dir;
  app::AppHandle app = test_support::make_test_app(dir.path());
  command_registry::CommandTable table;
  page_commands::register_sync_commands(table);
  // Gives the reply as JSON text or, on failure, the error text, so one string comparison covers
  // both and a failed call shows its reason in the mismatch.
  auto capability = [&] {
    auto reply = command_registry::invoke_and_wait(table, app, "get_cloud_sync_capability",
                                                   command_registry::Payload::from_json(Json::object()));
    return reply ? reply->dump() : reply.error();
  };
  {
    // The block ends this setting before the next one is made, so the two do not overlap.
    ScopedEnv unset("QUILLBAY_SERVER_URL", std::nullopt);
    EXPECT_EQ(capability(),
              R"({"available":false,"unavailableReason":"Cloud sync is unavailable because this Quillbay build has )"
              R"(no valid server configured. Use a cloud-enabled build or configure an absolute )"
              R"(QUILLBAY_SERVER_URL and restart Quillbay."})");
    // The three literal pieces of the reason above are 58, 79 and 41 characters long, 178
    // together. A change to the wording has to change this number as well.
    EXPECT_EQ(config::kCloudSyncUnavailable.size(), 178u);
  }
  ScopedEnv set("QUILLBAY_SERVER_URL", "  HTTP://127.0.0.1:9/api//  ");
  EXPECT_EQ(capability(), R"({"available":true,"unavailableReason":null})");
  // The cleaned address is what callers get, without the outer spaces and the trailing slashes of
  // the variable.
  EXPECT_EQ(config::validated_server_base_url().value_or("<refused>"), "HTTP://127.0.0.1:9/api");
  // Declared while the previous setting is still alive; locals are destroyed in reverse order, so
  // this one goes first.
  ScopedEnv remote("QUILLBAY_SERVER_URL", "http://example.com");
  auto refused = config::validated_server_base_url();
  ASSERT_FALSE(refused);
  // The specific reason, plain http to a remote host, is not passed on here: callers of this
  // function see the one general sentence.
  EXPECT_EQ(refused.error(), config::kCloudSyncUnavailable);
}

// Fixture for switching backup on: a store with the workspace W owned by "me", and a valid server
// address for as long as the fixture lives. Tests that need another address or none put their own
// ScopedEnv over it.
class CloudBackup : public sync_test::SyncStore {
 protected:
  void SetUp() override {
    // Must come first, since the two steps after it already write to the store.
    SyncStore::SetUp();
    add_workspace("W", "me");
    // The name and base commit set here reappear in the "workspace" object of the expected
    // snapshot.
    exec("UPDATE local_workspaces SET name = 'Repo', base_commit_sha = 'base0' WHERE id = 'W'");
  }

  // Takes the account before the user so that the user can default to "me", whereas the function
  // it calls wants the user first. All of these are strings, so a swap would compile unnoticed.
  Result<db::LocalWorkspaceRow> enable(const std::string& workspace, const std::string& account,
                                       const std::string& user = "me") {
    return cloud_sync::enable_workspace_cloud_backup(*store, workspace, user, account);
  }
  // The stored device id is the first part of the idempotency key that the outbox row is checked
  // against.
  std::string device() { return scalar("SELECT value FROM local_app_kv WHERE key = 'device_id'"); }

  // As a member it is set up before SetUp runs, so the address is in place for the whole of each
  // test.
  ScopedEnv server{"QUILLBAY_SERVER_URL", "https://cloud.example.com"};
};

// Fills the store with rows that belong in the snapshot and rows that do not, enables backup, then
// checks the returned row, the outbox row and the payload text in turn. The snapshot id ties them
// together: it ends the workspace's change id, ends the idempotency key and stands inside the
// payload.
TEST_F(CloudBackup, EnablingBindsTheWorkspaceAndQueuesItsSnapshotInOneTransaction) {
  // A thread, two finished pairs (one with a run id in its execution data, one whose execution
  // data is not JSON and whose run is in the ledger), nodes that stay out, a commit graph with one
  // observation, and an active insight.
  exec_script(R"sql(
INSERT INTO thread_sessions (id, workspace_id, title, status, base_commit_sha, first_message_id, source, created_at,
                             updated_at, local_updated_at) VALUES
  ('t2', 'W', NULL, 'done', NULL, NULL, 'flow', '2000', '2500', 1),
  ('t1', 'W', 'First', 'active', 'base0', 'u1', 'user', '1000', '3000', 1);
INSERT INTO thread_sessions (id, workspace_id, status, source, created_at, updated_at, deleted_at, local_updated_at)
  VALUES ('t-gone', 'W', 'active', 'user', '500', '500', '600', 1);
INSERT INTO local_commits (workspace_id, sha, subject, source_kind, first_parent_sha, files_changed_count,
                           committed_at, local_updated_at) VALUES
  ('W', 'c1', 'root', 'external', NULL, 1, '2024-01-01', 1),
  ('W', 'c2', 'merge', 'merge', 'c1', NULL, '2024-01-02', 1),
  ('W', 'c3', 'later', 'agent', 'c2', 3, '2024-01-03', 1);
INSERT INTO local_commit_parents (workspace_id, child_sha, parent_sha, parent_index, local_updated_at) VALUES
  ('W', 'c2', 'c1', 0, 1), ('W', 'c2', 'side', 1, 1);
INSERT INTO local_commit_observations (workspace_id, commit_sha, git_ref, source_kind, first_seen_at, last_seen_at)
  VALUES ('W', 'c2', 'refs/heads/main', 'agent', 1700000000, 1700000060), ('W', 'c3', '', 'agent', 0, 0);
INSERT INTO local_insights (id, workspace_id, agent_type, content, parent_node_id, payload_json, status, created_at,
                            updated_at, local_updated_at) VALUES
  ('i1', 'W', 'risk', 'c', 'u1', '{"content":"Watch out","z":1,"a":2}', 'active', '1', '1', 1),
  ('i2', 'W', 'risk', 'c', 'u1', '{"content":"Gone"}', 'dismissed', '1', '1', 2);
INSERT INTO agent_run_ledger (run_id, assistant_node_id, status, phase, started_at, updated_at)
  VALUES ('ledger-run', 'a2', 'failed', 'terminal', 1, 1);
)sql");
  // The last argument matters for a1 and a2: they get 5 and 3, and the snapshot lists the a2 pair
  // first. Their user nodes have 1 and 6, so the order follows the assistant node and not the user
  // node.
  add_node("u1", "W", std::nullopt, "user", "completed", R"({"id":"u1","role":"user"})", 1);
  add_node("a1", "W", "u1", "assistant", "completed", R"({"id":"a1","parentId":"u1","z":{"b":1,"a":0}})", 5);
  add_node("u2", "W", "a1", "user", std::nullopt, R"({"id":"u2"})", 6);
  add_node("a2", "W", "u2", "assistant", "failed", R"({"id":"a2"})", 3);
  // This node and the next two hang under u2 like a2 but must not form pairs: one is still
  // running, one has no JSON and one has JSON that does not parse.
  add_node("a-running", "W", "u2", "assistant", "running", R"({"id":"a-running"})", 7);
  add_node("a-null", "W", "u2", "assistant", "completed", std::nullopt, 8);
  add_node("a-broken", "W", "u2", "assistant", "completed", "{broken", 9);
  // Both places for a run id are filled, and the snapshot must pick current_run_id, "run-a1", over
  // the one under meta.
  exec("UPDATE local_nodes SET execution_data_json = ?2, prompt_tokens = 3, total_tokens = 7, "
       "output_commit_sha = 'c3', git_branch_name = 'qb/a1' WHERE id = ?1",
       "a1", R"({"current_run_id":"run-a1","meta":{"run_id":"meta-run"}})");
  // Text that does not parse is sent as a null executionData, and the run id then comes from the
  // ledger row whose assistant_node_id is a2.
  exec("UPDATE local_nodes SET execution_data_json = 'not json' WHERE id = 'a2'");

  auto row = enable("W", "acct");
  ASSERT_TRUE(row) << row.error();
  EXPECT_TRUE(row->cloud_backup_enabled);
  EXPECT_EQ(row->cloud_account_id, "acct");
  EXPECT_EQ(row->sync_status, "sync_pending");
  EXPECT_TRUE(row->metadata_dirty);
  // The same instant is kept in two forms: updated_at is text in milliseconds, local_updated_at a
  // number in seconds.
  EXPECT_EQ(row->updated_at, std::to_string(kStartSeconds * 1000));
  EXPECT_EQ(row->local_updated_at, kStartSeconds);

  // SQLite's substr counts from 1. The prefix has 26 characters, so the snapshot id starts at
  // character 27.
  const std::string snapshot = scalar("SELECT substr(last_local_change_id, length('workspace.enable_backup:W:') + 1) "
                                      "FROM local_workspaces WHERE id = 'W'");
  // The query above cuts by length without looking at the text it drops, so the prefix itself is
  // checked here.
  EXPECT_EQ(scalar("SELECT last_local_change_id FROM local_workspaces"), "workspace.enable_backup:W:" + snapshot);
  EXPECT_EQ(query("SELECT workspace_id, user_id, cloud_account_id, entity_type, entity_id, event_type, status, "
                  "idempotency_key FROM local_sync_events"),
            "W|me|acct|workspace|W|workspace.bootstrap|pending|" + device() + ":workspace.bootstrap:W:" + snapshot +
                "\n");

  // Threads come out as t1, t2 although inserted the other way round, and the deleted thread and
  // the dismissed insight are absent. Commit c2 takes both parents from the parent table, in index
  // order; c3 has no rows there and falls back to its first_parent_sha. An empty git_ref becomes
  // null, and seconds become UTC text with milliseconds, so 1700000060 reads one minute after
  // 1700000000.
  const std::string expected = R"({
  "capturedAt": 1700000000, "schemaVersion": 1, "snapshotId": "@SNAPSHOT@",
  "workspace": {"id": "W", "name": "Repo", "baseCommitSha": "base0"},
  "threads": [
    {"id": "t1", "title": "First", "status": "active", "baseCommitSha": "base0", "firstMessageId": "u1",
     "source": "user", "createdAt": "1000", "updatedAt": "3000"},
    {"id": "t2", "title": null, "status": "done", "baseCommitSha": null, "firstMessageId": null, "source": "flow",
     "createdAt": "2000", "updatedAt": "2500"}],
  "nodePairs": [
    {"userMessage": {"id": "u2"}, "assistantMessage": {"id": "a2"},
     "finalize": {"runId": "ledger-run", "status": "failed", "finalContent": "text of a2", "executionData": null,
                  "promptTokens": null, "completionTokens": null, "totalTokens": null, "outputCommitSha": null,
                  "gitBranchName": null}},
    {"userMessage": {"id": "u1", "role": "user"}, "assistantMessage": {"id": "a1", "parentId": "u1", "z": {"a": 0, "b": 1}},
     "finalize": {"runId": "run-a1", "status": "completed", "finalContent": "text of a1",
                  "executionData": {"current_run_id": "run-a1", "meta": {"run_id": "meta-run"}},
                  "promptTokens": 3, "completionTokens": null, "totalTokens": 7, "outputCommitSha": "c3",
                  "gitBranchName": "qb/a1"}}],
  "insights": [{"a": 2, "content": "Watch out", "z": 1}],
  "commitGraph": {
    "commits": [
      {"sha": "c1", "parents": [], "subject": "root", "authorName": null, "authorEmail": null, "authoredAt": null,
       "committedAt": "2024-01-01", "sourceKind": "external", "producedByNodeId": null, "filesChangedCount": 1,
       "totalAdditions": null, "totalDeletions": null},
      {"sha": "c2", "parents": ["c1", "side"], "subject": "merge", "authorName": null, "authorEmail": null,
       "authoredAt": null, "committedAt": "2024-01-02", "sourceKind": "merge", "producedByNodeId": null,
       "filesChangedCount": null, "totalAdditions": null, "totalDeletions": null},
      {"sha": "c3", "parents": ["c2"], "subject": "later", "authorName": null, "authorEmail": null,
       "authoredAt": null, "committedAt": "2024-01-03", "sourceKind": "agent", "producedByNodeId": null,
       "filesChangedCount": 3, "totalAdditions": null, "totalDeletions": null}],
    "observations": [
      {"commitSha": "c2", "gitRef": "refs/heads/main", "sourceKind": "agent",
       "firstSeenAt": "2023-11-14T22:13:20.000Z", "lastSeenAt": "2023-11-14T22:14:20.000Z"},
      {"commitSha": "c3", "gitRef": null, "sourceKind": "agent", "firstSeenAt": "1970-01-01T00:00:00.000Z",
       "lastSeenAt": "1970-01-01T00:00:00.000Z"}]}
})";
  // The snapshot id differs from the fixed text, so its 10-character placeholder is filled in
  // first. Parsing and printing again removes the layout of the literal, which allows an exact
  // text comparison with the stored payload.
  auto golden = common::parse_json(std::string(expected).replace(expected.find("@SNAPSHOT@"), 10, snapshot));
  ASSERT_TRUE(golden) << golden.error();
  // The stored text is compact with the keys of every object sorted.
  EXPECT_EQ(scalar("SELECT payload_json FROM local_sync_events"), common::to_compact(*golden));
}

TEST_F(CloudBackup, EnablingAgainIsANoOpForTheSameAccountAndRebindsForAnother) {
  ASSERT_TRUE(enable("W", "acct"));
  const std::string first = query("SELECT * FROM local_workspaces");
  // Without this step a second write at the same time could leave equal timestamps and go
  // unnoticed in the comparison of whole rows.
  clock->advance_millis(5000);
  auto again = enable("W", "acct");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(query("SELECT * FROM local_workspaces"), first);
  EXPECT_EQ(count("local_sync_events"), 1);

  auto rebound = enable("W", " other ");
  ASSERT_TRUE(rebound) << rebound.error();
  EXPECT_EQ(rebound->cloud_account_id, " other ");  // stored as given
  // One event per account is expected, the old one staying in the outbox after the rebind. The
  // space sorts before the letter a, so " other " comes first.
  EXPECT_EQ(query("SELECT cloud_account_id, count(DISTINCT idempotency_key) FROM local_sync_events "
                  "GROUP BY cloud_account_id ORDER BY cloud_account_id"),
            " other |1\nacct|1\n");
  // An empty workspace still gets its snapshot, with empty lists.
  auto payload = common::parse_json(scalar("SELECT payload_json FROM local_sync_events WHERE cloud_account_id = ' other '"));
  ASSERT_TRUE(payload);
  EXPECT_EQ((*payload)["nodePairs"], Json::array());
  EXPECT_EQ((*payload)["commitGraph"], (Json{{"commits", Json::array()}, {"observations", Json::array()}}));
}

// Tries each kind of refusal against one set of workspaces and compares the whole table once at
// the end, so a change made by any of the calls would show.
TEST_F(CloudBackup, RefusalsComeInOrderAndChangeNothing) {
  add_workspace("theirs", "you");
  add_workspace("nobody", std::nullopt);
  // Has no user but is already bound to "acct", unlike "nobody", which has neither.
  add_workspace("nobody-backed", std::nullopt, "acct");
  add_workspace("gone", "me");
  exec("UPDATE local_workspaces SET deleted_at = '5' WHERE id = 'gone'");
  const std::string before = query("SELECT * FROM local_workspaces ORDER BY id");

  auto error = [&](const std::string& workspace, const std::string& account) {
    auto row = enable(workspace, account);
    return row ? std::string("<ok>") : row.error();
  };
  // A missing, foreign, ownerless or deleted workspace gives the same text, so the caller cannot
  // tell these cases apart.
  const std::string not_found(cloud_sync::kWorkspaceNotFoundForLocalIdentity);
  EXPECT_EQ(error("W", "  "), cloud_sync::kBackupNeedsAccount);
  EXPECT_EQ(error("missing", "acct"), not_found);
  EXPECT_EQ(error("theirs", "acct"), not_found);
  EXPECT_EQ(error("nobody", "acct"), not_found);
  EXPECT_EQ(error("gone", "acct"), not_found);
  // Already backed up to that account: answered unchanged.
  EXPECT_EQ(error("nobody-backed", "acct"), "<ok>");
  {
    ScopedEnv unset("QUILLBAY_SERVER_URL", std::nullopt);
    // The account is blank as well, yet the server is what gets reported, which shows that the
    // server check comes before the account check.
    EXPECT_EQ(error("W", ""), config::kCloudSyncUnavailable);
  }
  // A failing enqueue takes the update back with it.
  exec_script("CREATE TRIGGER refuse BEFORE INSERT ON local_sync_events BEGIN SELECT RAISE(ABORT, 'outbox refused'); END");
  // RAISE(ABORT) undoes just the failing insert. The workspace update made before it goes back
  // only because both share one transaction.
  EXPECT_EQ(error("W", "acct"), "outbox refused");
  EXPECT_EQ(query("SELECT * FROM local_workspaces ORDER BY id"), before);
  EXPECT_EQ(count("local_sync_events"), 0);
}

// Both places for a run id are tried with values that are neither text nor object: an integer, a
// fraction under meta, and a boolean. Each failure must leave the store as it was, which also lets
// the next round start from the same state.
TEST_F(CloudBackup, ARunIdStoredAsANumberFailsTheBackupAndTakesItBack) {
  add_node("u", "W", std::nullopt, "user", std::nullopt, R"({"id":"u"})");
  add_node("a", "W", "u", "assistant", "completed", R"({"id":"a"})");
  const std::string before = query("SELECT * FROM local_workspaces ORDER BY id");
  for (const char* data : {R"({"current_run_id":42})", R"({"meta":{"run_id":4.5}})", R"({"current_run_id":true})"}) {
    SCOPED_TRACE(data);
    exec("UPDATE local_nodes SET execution_data_json = ?1 WHERE id = 'a'", std::string(data));
    auto row = enable("W", "acct");
    ASSERT_FALSE(row);
    // The beginning and the column name are checked, while the wording between them may differ by
    // type.
    EXPECT_TRUE(row.error().starts_with("Invalid column type ")) << row.error();
    EXPECT_NE(row.error().find("name: run_id"), std::string::npos) << row.error();
    EXPECT_EQ(query("SELECT * FROM local_workspaces ORDER BY id"), before);
    EXPECT_EQ(count("local_sync_events"), 0);
  }
  // A run id that is text, or an object (sent as its JSON text), goes through.
  exec("UPDATE local_nodes SET execution_data_json = ?1 WHERE id = 'a'", std::string(R"({"current_run_id":{"n":1}})"));
  ASSERT_TRUE(enable("W", "acct"));
  auto payload = common::parse_json(scalar("SELECT payload_json FROM local_sync_events"));
  ASSERT_TRUE(payload);
  // The expected value is a JSON string holding the object's text, not a nested object.
  EXPECT_EQ((*payload)["nodePairs"][0]["finalize"]["runId"], R"({"n":1})");
}

}  // namespace
