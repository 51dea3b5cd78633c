// The push against a loopback server owned by the test, on a real store file: due order, retries
// and give-ups, the terminal-parent gate, acknowledgements, and rows that change while their
// request is out.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "app/async_runtime.h"
#include "common/json.h"
#include "db/outbox/push.h"
#include "db/outbox/terminal_sync.h"
#include "support/http_file_server.h"
#include "support/invoke_session.h"
#include "support/log_fixture.h"
#include "support/temp_dir.h"
#include "support/test_app.h"
#include "commands/page_commands.h"
#include "ipc/command_registry.h"
#include "sync/cloud_backup.h"
#include "sync/push.h"
#include "sync/server_config.h"
#include "sync_fixture.h"

namespace {

using common::Json;
using sync_test::ScopedEnv;
using test_support::HttpFileServer;
using test_support::HttpRoute;

// Fixture in which each test pushes rows from its own store file to a loopback server that the
// test scripts route by route. A test adds rows, sets the replies, pushes, then compares what the
// server received with what the tables hold. Replies come from the routes and time from the
// store's clock, so due times can be checked to the exact second.
class Push : public sync_test::SyncStore {
 protected:
  void SetUp() override {
    SyncStore::SetUp();
    // The owner and account match the defaults in push(), so rows added for W are eligible unless
    // a test gives them another user, account or due time.
    add_workspace("W", "me", "acct");
  }

  // A push as "me" to "acct" with token "tok", adjusted by the caller.
  Result<uint64_t> push(const std::function<void(cloud_sync::PushRequest&)>& adjust = {}) {
    // The defaults are filled in first and the caller's change is applied last, so it can override
    // any field. An empty function is skipped.
    cloud_sync::PushRequest request;
    request.auth_token = "tok";
    request.current_user_id = "me";
    request.cloud_account_id = "acct";
    if (adjust) adjust(request);
    // The value is the number of rows that ended up synced. Rows given up or left pending are not
    // counted, and a row that fails for good or for now can turn the whole result into an error
    // even when other rows were synced.
    return cloud_sync::process_local_sync_events(runtime, *store, clients, request);
  }
  // The id is pasted into the SQL text, so it must not contain a quote.
  std::string status_of(const std::string& id) { return scalar("SELECT status FROM local_sync_events WHERE id = '" + id + "'"); }
  // Lists the requests in arrival order, as in "PATCH /messages/n". The server keeps its record
  // for the whole test, so a second push appends to the first one's list.
  std::vector<std::string> targets() {
    std::vector<std::string> out;
    for (const auto& request : server.received()) out.push_back(request.method + " " + request.target);
    return out;
  }

  // Must stay above the url member: members are initialised in declaration order, and the address
  // is read from the running server. Destruction runs the other way, so the client pool and the
  // runtime are gone before the server is.
  HttpFileServer server;
  // The extra slash at the end must not reach the request path: the tests expect targets with a
  // single leading slash, such as /workspaces/W/sync/bootstrap.
  ScopedEnv url{"QUILLBAY_SERVER_URL", server.base_url() + "/"};
  app::AsyncRuntime runtime{1};
  // Bounds a busy machine's loopback server answers well within.
  cloud_sync::CloudClientPool clients{{std::chrono::seconds(30), std::chrono::seconds(30)}};
};

TEST_F(Push, ABootstrapIsSentWithItsHeadersSyncedAndAcknowledged) {
  const auto& logs = log_test::fresh_log_dir();
  // Takes W back to a state without backup, so that the enabling call below queues the bootstrap
  // row itself, with its real payload and key.
  exec("UPDATE local_workspaces SET cloud_backup_enabled = 0, cloud_account_id = NULL WHERE id = 'W'");
  ASSERT_TRUE(cloud_sync::enable_workspace_cloud_backup(*store, "W", "me", "acct"));
  // Works as a single value because the enabling queued exactly one row. It is read before the
  // push so the header can be compared with the key as first stored.
  const std::string key = scalar("SELECT idempotency_key FROM local_sync_events");
  server.route("/workspaces/W/sync/bootstrap", HttpRoute::answer(200, R"({"updatedAt":"v7"})"));

  // The rows are stored under "me" and "acct", so the push finds them only if it trims both ids
  // first.
  auto pushed = push([](cloud_sync::PushRequest& request) {
    request.current_user_id = " me ";
    request.cloud_account_id = " acct ";
  });
  ASSERT_TRUE(pushed) << pushed.error();
  EXPECT_EQ(*pushed, 1u);
  auto received = server.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "POST");
  EXPECT_EQ(received[0].target, "/workspaces/W/sync/bootstrap");
  EXPECT_EQ(received[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(received[0].header("Idempotency-Key"), key);
  EXPECT_EQ(received[0].header("Content-Type"), "application/json");
  // The stored payload has to go out unchanged, byte for byte.
  EXPECT_EQ(received[0].body, scalar("SELECT payload_json FROM local_sync_events"));
  // A dash is how query() prints NULL: a synced row keeps neither a due time nor an error.
  EXPECT_EQ(query("SELECT status, next_attempt_at, last_error FROM local_sync_events"), "synced|-|-\n");
  // The version comes from updatedAt in the reply. The workspace's acknowledgement time is in
  // milliseconds, while the due times of outbox rows are in seconds.
  EXPECT_EQ(query("SELECT sync_status, server_version, server_ack_at, name_dirty, metadata_dirty FROM local_workspaces"),
            "synced|v7|" + std::to_string(kStartSeconds * 1000) + "|0|0\n");
  EXPECT_NE(log_test::read_file(logs / "backend.log")
                .find("[LOCAL_SYNC] event=workspace.bootstrap entity_type=workspace entity_id=W status=synced"),
            std::string::npos);
}

TEST_F(Push, AFailureIsRetriedWithBackOffAndAMissingTerminalTargetGivenUp) {
  const auto& logs = log_test::fresh_log_dir();
  add_event("boot", "W", "workspace", "W", "workspace.bootstrap", "pending");
  // The spaces around the body are there to be trimmed: the error text ends in "oops" without
  // them.
  server.route("/workspaces/W/sync/bootstrap", HttpRoute::answer(500, " oops "));
  auto pushed = push();
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error(), "workspace.bootstrap failed with status 500 Internal Server Error: oops");
  // The first failure sets the next attempt two seconds after the clock's current time and raises
  // the attempt count from 0 to 1.
  EXPECT_EQ(query("SELECT status, attempt_count, next_attempt_at - " + std::to_string(kStartSeconds) +
                  ", last_error FROM local_sync_events"),
            "pending|1|2|workspace.bootstrap failed with status 500 Internal Server Error: oops\n");
  EXPECT_NE(log_test::read_file(logs / "backend.log")
                .find("[LOCAL_SYNC] event=workspace.bootstrap entity_type=workspace entity_id=W status=retry "
                      "err=workspace.bootstrap failed with status 500 Internal Server Error: oops"),
            std::string::npos);
  // Not due again before its back-off (the bootstrap push ignores it).
  EXPECT_EQ(*push(), 0u);
  server.route("/workspaces/W/sync/bootstrap", HttpRoute::answer(200, "{}"));
  // The clock has not moved, so the row is still two seconds from being due. A bootstrap-only push
  // sends it all the same.
  EXPECT_EQ(*push([](cloud_sync::PushRequest& r) { r.bootstrap_only = true; }), 1u);

  // A payload without the user and assistant messages goes to /stream/finalize; one that carries
  // both goes to /stream/finalize-local-pair.
  add_event("term", "W", "node", "a1", "node.update_terminal", "pending", R"({"finalize":{}})");
  server.route("/stream/finalize", HttpRoute::answer(404, "no such run"));
  auto given_up = push();
  // A 404 on a terminal event is final: the row turns dead without using up an attempt, and the
  // push still succeeds with a count of 0. Other events, such as node.collapsed.set, are retried
  // after a 404.
  ASSERT_TRUE(given_up) << given_up.error();
  EXPECT_EQ(*given_up, 0u);
  EXPECT_EQ(query("SELECT status, attempt_count, next_attempt_at, last_error FROM local_sync_events WHERE id = 'term'"),
            "dead|0|-|node.update_terminal failed with status 404 Not Found: no such run\n");
  // Checks that the read itself worked before the next line dereferences its result. The value
  // inside must then be false, since a dead row no longer counts as retryable.
  ASSERT_TRUE(store->read([](db::ReadTx& tx) { return db::outbox::has_retryable_terminal_node_sync(tx, "a1"); }).has_value());
  EXPECT_FALSE(*store->read([](db::ReadTx& tx) { return db::outbox::has_retryable_terminal_node_sync(tx, "a1"); }));
}

TEST_F(Push, ArgumentsAreCheckedInOrderAndTheLimitClamped) {
  auto error = [&](const std::string& user, const std::string& account) {
    cloud_sync::PushRequest request;
    request.auth_token = "tok";
    request.current_user_id = user;
    request.cloud_account_id = account;
    auto pushed = cloud_sync::process_local_sync_events(runtime, *store, clients, request);
    return pushed ? std::string("<ok>") : pushed.error();
  };
  // Both ids are blank here, so the error shows that the user is checked before the account.
  EXPECT_EQ(error("  ", " "), cloud_sync::kPushNeedsUser);
  EXPECT_EQ(error("me", "\t"), cloud_sync::kPushNeedsAccount);
  {
    // The variable is missing only inside this block, and the pushes further down need it back.
    // With valid ids the push gets past the argument checks and stops at the server setting.
    ScopedEnv unset("QUILLBAY_SERVER_URL", std::nullopt);
    EXPECT_EQ(error("me", "acct"), config::kCloudSyncUnavailable);
  }
  // The star unwraps the Result, and what remains is an empty optional: with no rows there is no
  // retry time.
  EXPECT_EQ(*cloud_sync::get_next_local_sync_retry_at(*store, "me", "acct"), std::nullopt);

  // 120 rows are more than the upper limit of 100, so each case below is cut off by its limit and
  // not by a lack of rows.
  for (int i = 0; i < 120; ++i)
    add_event("e" + std::to_string(1000 + i), "W", "node", "n" + std::to_string(i), "node.collapsed.set", "pending");
  server.route("/messages/n0", HttpRoute::answer(200, "{}"));  // the others answer 404: retried
  // Zero and negative limits are raised to 1, no limit means 25, and 1000 is lowered to 100.
  const struct {
    std::optional<int64_t> limit;
    size_t sent;
  } cases[] = {{0, 1}, {-5, 1}, {std::nullopt, 25}, {1000, 100}};
  for (const auto& c : cases) {
    // Makes all 120 rows due again, including those that earlier cases synced or pushed back, so
    // the cases do not affect each other.
    exec("UPDATE local_sync_events SET status = 'pending', next_attempt_at = NULL");
    // The server's record grows over the test, so each case counts only the requests that came
    // after this point.
    const size_t before = server.received().size();
    (void)push([&](cloud_sync::PushRequest& r) { r.limit = c.limit; });
    EXPECT_EQ(server.received().size() - before, c.sent) << c.limit.value_or(-1);
  }
  // The earliest retry; a row without a time counts as now.
  exec("UPDATE local_sync_events SET next_attempt_at = ?1 WHERE next_attempt_at IS NULL", kStartSeconds + 50);
  // Rows that failed for the first time in the last case are due at start + 2. The 20 rows it did
  // not reach have just been moved to start + 50, so they cannot be the earliest.
  EXPECT_EQ(*cloud_sync::get_next_local_sync_retry_at(*store, "me", "acct"), kStartSeconds + 2);
  exec("UPDATE local_sync_events SET next_attempt_at = NULL WHERE id = 'e1050'");
  EXPECT_EQ(*cloud_sync::get_next_local_sync_retry_at(*store, "me", "acct"), kStartSeconds);
  EXPECT_EQ(*cloud_sync::get_next_local_sync_retry_at(*store, " me", "acct"), std::nullopt);  // used as given
}

TEST_F(Push, RowsGoOutInCreationOrderWithTheirWorkspaceBootstrapFirst) {
  // This workspace and the next supply rows that must stay behind: one belongs to another account,
  // the other has backup turned off.
  add_workspace("other-account", "me", "elsewhere");
  add_workspace("off", "me");
  exec("UPDATE local_workspaces SET cloud_backup_enabled = 0 WHERE id = 'off'");
  const int64_t t = kStartSeconds;
  // Four rows share the creation time t and are inserted in the wrong order on purpose. The tie is
  // broken by kind: workspace create, thread create, node change, thread delete.
  add_event("delete", "W", "thread", "t1", "thread.delete", "pending", "{}", "me", "acct", t);
  add_event("tags", "W", "node", "n", "node.collapsed.set", "pending", "{}", "me", "acct", t);
  add_event("thread", "W", "thread", "t2", "thread.create", "pending", "{}", "me", "acct", t);
  add_event("create", "W", "workspace", "W", "workspace.create", "pending", "{}", "me", "acct", t);
  // One second older than the rest, so it goes out first although it is a delete: creation time
  // outranks kind.
  add_event("older", "W", "node", "old", "node.delete", "pending", "{}", "me", "acct", t - 1);
  // The rows that must be skipped are created at t - 5, ahead of the eligible ones, so they would
  // show up at the front of the list if a filter let them through.
  add_event("not-mine", "W", "node", "x", "node.delete", "pending", "{}", "you", "acct", t - 5);
  add_event("wrong-account", "other-account", "node", "x", "node.delete", "pending", "{}", "me", "elsewhere", t - 5);
  add_event("backup-off", "off", "node", "x", "node.delete", "pending", "{}", "me", "acct", t - 5);
  // Inserted by hand to leave the workspace NULL. Such a row is not sent, even though its creation
  // time of 1 makes it the oldest.
  exec("INSERT INTO local_sync_events (id, workspace_id, user_id, cloud_account_id, entity_type, entity_id, "
       "event_type, payload_json, idempotency_key, status, created_at, updated_at) VALUES "
       "('no-workspace', NULL, 'me', 'acct', 'node', 'x', 'node.delete', '{}', 'k-none', 'pending', 1, 1)");
  for (const char* path : {"/workspaces/W/threads/t1", "/messages/n", "/workspaces/W/threads", "/workspaces",
                           "/messages/old/branch"})
    server.route(path, HttpRoute::answer(200, "{}"));

  auto pushed = push();
  ASSERT_TRUE(pushed) << pushed.error();
  EXPECT_EQ(*pushed, 5u);
  EXPECT_EQ(targets(), (std::vector<std::string>{"DELETE /messages/old/branch", "POST /workspaces",
                                                 "POST /workspaces/W/threads", "PATCH /messages/n",
                                                 "DELETE /workspaces/W/threads/t1"}));

  // A pending bootstrap holds its workspace's other rows back, also from the next retry time.
  add_event("boot", "W", "workspace", "W", "workspace.bootstrap", "pending", "{}", "me", "acct", t + 5, t + 3600);
  add_event("waiting", "W", "node", "n", "node.collapsed.set", "pending", "{}", "me", "acct", t, t - 10);
  // The waiting row was due at t - 10, but it is held back, so only the bootstrap's t + 3600
  // counts.
  EXPECT_EQ(*cloud_sync::get_next_local_sync_retry_at(*store, "me", "acct"), t + 3600);
  // Nothing can go out: the bootstrap is not due for an hour, and the other row may not overtake
  // it.
  EXPECT_EQ(*push(), 0u);
  server.route("/workspaces/W/sync/bootstrap", HttpRoute::answer(200, "{}"));
  EXPECT_EQ(*push([](cloud_sync::PushRequest& r) {
              r.workspace_id = "W";
              r.bootstrap_only = true;
            }), 1u);
  // With the bootstrap synced, the gate is open and the waiting row goes out in an ordinary push.
  EXPECT_EQ(*push(), 1u);
  EXPECT_EQ(status_of("waiting"), "synced");
}

TEST_F(Push, ATerminalEventWaitsForItsParentsAndDiesWithIt) {
  const int64_t t = kStartSeconds;
  // Builds a payload whose userMessage names a parent node. That parentId is what ties a terminal
  // event to the terminal rows of its parent.
  auto terminal = [](const std::string& parent) {
    return common::to_compact(Json{{"userMessage", {{"id", "u"}, {"parentId", parent}}}});
  };
  // The parent is not due until t + 100, so the child cannot go out now and takes over that same
  // time as its own.
  add_event("parent", "W", "node", "p1", "node.update_terminal", "pending", "{}", "me", "acct", t - 10, t + 100);
  add_event("child", "W", "node", "c1", "node.update_terminal", "pending", terminal("p1"), "me", "acct", t - 5);
  add_event("dead-parent", "W", "node", "p2", "node.update_terminal", "dead", "{}", "me", "acct", t - 10);
  // This text is carried into the blocked child's error. The parent p3 further down has no error
  // stored, so its child gets a general phrase instead.
  exec("UPDATE local_sync_events SET last_error = 'server said no' WHERE id = 'dead-parent'");
  add_event("orphan", "W", "node", "c2", "node.update_terminal", "pending", terminal("p2"), "me", "acct", t - 5);
  add_event("silent-parent", "W", "node", "p3", "node.update_terminal", "dead", "{}", "me", "acct", t - 10);
  add_event("orphan2", "W", "node", "c3", "node.update_terminal", "pending", terminal("p3"), "me", "acct", t - 5);

  auto pushed = push();
  ASSERT_TRUE(pushed) << pushed.error();
  EXPECT_EQ(*pushed, 0u);
  // The gate is settled from the store alone: a blocked row is put off or given up without a
  // request.
  EXPECT_TRUE(server.received().empty());
  EXPECT_EQ(query("SELECT id, status, next_attempt_at, last_error FROM local_sync_events "
                  "WHERE id IN ('child', 'orphan', 'orphan2') ORDER BY id"),
            "child|pending|" + std::to_string(t + 100) + "|-\n"
            "orphan|dead|-|Blocked by permanently failed terminal parent p2: server said no\n"
            "orphan2|dead|-|Blocked by permanently failed terminal parent p3: terminal parent sync is dead\n");

  // With the parent's time past, the child waits a minute and a dead parent terminal row is revived.
  exec("UPDATE local_sync_events SET next_attempt_at = ?1 WHERE id = 'parent'", t - 1);
  // Clears the t + 100 from the first push, which would otherwise keep the child from being looked
  // at again.
  exec("UPDATE local_sync_events SET status = 'pending', next_attempt_at = NULL WHERE id = 'child'");
  // A second terminal row for p1, already dead. Because p1 still has a live row, the dead one is
  // made pending and due at t rather than taking the child down with it.
  add_event("parent-retry", "W", "node", "p1", "node.update_terminal", "dead", "{}", "me", "acct", t - 9);
  server.route("/stream/finalize", HttpRoute::answer(500, ""));
  (void)push();
  EXPECT_EQ(query("SELECT id, status, next_attempt_at FROM local_sync_events WHERE id IN ('child', 'parent-retry') "
                  "ORDER BY id"),
            "child|pending|" + std::to_string(t + 60) + "\nparent-retry|pending|" + std::to_string(t) + "\n");
}

TEST_F(Push, AnAcceptedTerminalEventAcknowledgesItsNodesAndTheRunLedger) {
  add_node("u", "W", std::nullopt, "user", std::nullopt, "{}");
  add_node("a", "W", "u", "assistant", "completed", "{}");
  exec_script("INSERT INTO agent_run_ledger (run_id, assistant_node_id, workspace_id, status, phase, started_at, "
              "updated_at, output_commit_sha) VALUES ('r', 'a', 'W', 'finalizing', 'finalizing', 1, 1, 'old')");
  // The assistant message has no id here, so node a can only be found through the row's entity id,
  // while u comes from userMessage.
  add_event("term", "W", "node", "a", "node.update_terminal", "pending",
            R"({"userMessage":{"id":"u"},"assistantMessage":{},"finalize":{"status":"failed","outputCommitSha":"mine"}})");
  server.route("/stream/finalize-local-pair", HttpRoute::answer(200, R"({"outputCommitSha":"theirs"})"));
  ASSERT_EQ(*push(), 1u);
  const std::string now = std::to_string(kStartSeconds);
  // Both nodes are stamped, in seconds, unlike the milliseconds used for workspaces.
  EXPECT_EQ(query("SELECT id, server_ack_at FROM local_nodes ORDER BY id"), "a|" + now + "\nu|" + now + "\n");
  // The final status comes from the payload that was sent, but the commit in the server's reply
  // wins over both the ledger's "old" and the payload's "mine".
  EXPECT_EQ(query("SELECT status, terminal_status, server_final_persisted, output_commit_sha FROM agent_run_ledger"),
            "failed|failed|1|theirs\n");
}

TEST_F(Push, AWorkspaceAcknowledgementClearsOnlyTheDirtFlagsItsEventCovered) {
  // Each case starts with both flags set and sends an event whose change id is "m". A flag is
  // cleared only if the event covered that field and no later change may have touched it: with
  // last change "m" a sent name is clean, but after workspace.rename:W:9 it stays dirty.
  const struct {
    const char* event;
    const char* payload;
    const char* last_change;  // nullptr: NULL
    // Either updatedAt or updated_at gives the version, but it must be a string. The number 5 does
    // not fall through to the other key; the version then becomes the local time, as it does for
    // an empty or unreadable reply.
    const char* reply;
    // A T at the end stands for the clock's time in milliseconds, filled in below.
    const char* flags;        // name_dirty|metadata_dirty|server_version after
  } cases[] = {
      {"workspace.update", R"({"name":"n"})", "m", R"({"updatedAt":"v1"})", "0|1|v1"},
      {"workspace.update", R"({"name":"n"})", "workspace.rename:W:9", R"({"updated_at":"v2"})", "1|1|v2"},
      {"workspace.update", R"({"repoPath":"/r"})", "workspace.rename:W:9", R"({"updatedAt":5,"updated_at":"x"})",
       "1|0|T"},
      {"workspace.update", R"({"repoPath":"/r"})", "other", "{}", "1|1|T"},
      {"workspace.create", R"({"name":"n"})", nullptr, "not json", "1|0|T"},
      // The bootstrap's change is the enabling that queued it; a later change keeps its metadata dirty.
      {"workspace.bootstrap", "{}", "workspace.enable_backup:W:m", "{}", "0|0|T"},
      {"workspace.bootstrap", "{}", "workspace.reconnect:W:5", "{}", "0|1|T"},
      {"workspace.delete", "{}", "m", "{}", "1|1|T"},
  };
  const std::string now_text = std::to_string(kStartSeconds * 1000);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.event) + " " + c.payload);
    exec("UPDATE local_workspaces SET name_dirty = 1, metadata_dirty = 1, last_local_change_id = ?1, "
         "sync_status = 'sync_pending' WHERE id = 'W'",
         c.last_change ? std::optional<std::string>(c.last_change) : std::nullopt);
    const std::string id = "e" + std::to_string(++n);
    add_event(id, "W", "workspace", "W", c.event, "pending", c.payload);
    // The last part of the key names the change the event was made for, here "m", as in
    // dev1:workspace.update:W:m. It has to be set before the push, since it is compared with
    // last_local_change_id.
    exec("UPDATE local_sync_events SET idempotency_key = ?2 WHERE id = ?1", id,
         "dev" + std::to_string(n) + ":" + c.event + ":W:m");
    // All the paths get the same reply, so a case need not say where its event is sent.
    for (const char* path : {"/workspaces", "/workspaces/W", "/workspaces/W/sync/bootstrap"})
      server.route(path, HttpRoute::answer(200, c.reply));
    ASSERT_EQ(*push(), 1u);
    std::string expected = c.flags;
    if (expected.ends_with("|T")) expected = expected.substr(0, expected.size() - 1) + now_text;
    EXPECT_EQ(query("SELECT name_dirty, metadata_dirty, server_version, sync_status FROM local_workspaces WHERE id = 'W'"),
              expected + "|synced\n");
  }
}

TEST_F(Push, ARowRevivedWhileItsRequestIsOutStaysPendingWithItsNewPayload) {
  // Queues through the real outbox call. A second call for the same node and event reuses the
  // existing row, so the table still holds one row afterwards.
  auto enqueue = [&](const std::string& payload) {
    auto row = write(db::outbox::enqueue_local_sync_event_for_user, std::optional<std::string>("W"),
                     std::optional<std::string>("me"), "node", "n", "node.collapsed.set", payload,
                     std::optional<std::string>("m1"));
    ASSERT_TRUE(row) << row.error();
  };
  enqueue(R"({"collapsed":true})");
  auto held = HttpRoute::answer(200, "{}");
  // Runs while the server holds the request, so the store must accept a write from elsewhere at
  // that moment. The push therefore cannot keep a write transaction open across a request.
  held.before_answer = [&] { enqueue(R"({"collapsed":false})"); };
  server.route("/messages/n", held);
  auto pushed = push();
  ASSERT_TRUE(pushed) << pushed.error();
  // The server accepted the old payload, but the row has since been given a new one. Marking it
  // synced would lose the second change, so it is neither counted nor settled.
  EXPECT_EQ(*pushed, 0u);
  EXPECT_EQ(query("SELECT status, attempt_count, payload_json FROM local_sync_events"), "pending|0|{\"collapsed\":false}\n");
  server.route("/messages/n", HttpRoute::answer(200, "{}"));
  EXPECT_EQ(*push(), 1u);
  EXPECT_EQ(server.received().back().body, R"({"collapsed":false})");
}

TEST_F(Push, AnAcknowledgementThatCannotBeWrittenLeavesTheRowToRetry) {
  add_node("a", "W", std::nullopt, "assistant", "completed", "{}");
  exec_script("INSERT INTO agent_run_ledger (run_id, assistant_node_id, workspace_id, status, phase, started_at, "
              "updated_at) VALUES ('r', 'a', 'W', 'completed', 'terminal', 1, 1)");
  add_event("term", "W", "node", "a", "node.update_terminal", "pending", "{}");
  auto accepted = HttpRoute::answer(200, "{}");
  // The store refuses node writes from the moment the server holds the request.
  accepted.before_answer = [&] {
    // Set up only once the request is out, so that the failure hits the acknowledgement and
    // nothing before it.
    exec_script("CREATE TRIGGER refuse BEFORE UPDATE ON local_nodes BEGIN SELECT RAISE(ABORT, 'disk is read-only'); END");
  };
  server.route("/stream/finalize", accepted);
  auto pushed = push();
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error(), "node.update_terminal was accepted but could not be recorded: disk is read-only");
  // The failed write counts as an attempt and the row stays pending, so the event will be sent
  // again even though the server accepted it.
  EXPECT_EQ(query("SELECT status, attempt_count FROM local_sync_events"), "pending|1\n");
  // The ledger must not claim the server has the final state while the node's acknowledgement is
  // missing.
  EXPECT_EQ(query("SELECT server_final_persisted FROM agent_run_ledger"), "0\n");
  EXPECT_TRUE(*store->read([](db::ReadTx& tx) { return db::outbox::has_retryable_terminal_node_sync(tx, "a"); }));
}

TEST_F(Push, RowsAPushCouldNotSettleArePendingAgainWhenItAnswers) {
  add_event("one", "W", "node", "n1", "node.collapsed.set", "pending", "{}", "me", "acct", kStartSeconds - 2);
  add_event("two", "W", "node", "n2", "node.collapsed.set", "pending", "{}", "me", "acct", kStartSeconds - 1);
  add_event("three", "W", "node", "n3", "node.collapsed.set", "pending", "{}", "me", "acct", kStartSeconds);
  server.route("/messages/n1", HttpRoute::answer(200, "{}"));
  server.route("/messages/n3", HttpRoute::answer(200, "{}"));
  auto broken = HttpRoute::answer(200, "{}");
  // While row two is out, every settling mark of that row fails; only its return to pending works.
  broken.before_answer = [&] {
    // From in_flight, a change to synced is refused, and so is pending with the attempt count
    // going from 0 to 1. Pending with the count still at 0 passes, which is the way back for a row
    // that could not be settled.
    exec_script("CREATE TRIGGER refuse BEFORE UPDATE OF status ON local_sync_events WHEN OLD.id = 'two' "
                "AND OLD.status = 'in_flight' AND (NEW.status <> 'pending' OR NEW.attempt_count <> OLD.attempt_count) "
                "BEGIN SELECT RAISE(ABORT, 'outbox refused'); END");
  };
  server.route("/messages/n2", broken);
  auto pushed = push();
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error(), "node.collapsed.set was accepted but could not be recorded: outbox refused");
  // Row three is synced although row two failed before it: one row's trouble does not stop the
  // rest, and no row is left in_flight.
  EXPECT_EQ(query("SELECT id, status, attempt_count FROM local_sync_events ORDER BY created_at"),
            "one|synced|0\ntwo|pending|0\nthree|synced|0\n");
}

TEST_F(Push, TheCommandsReadTheirArgumentsAsThePageSendsThem) {
  test_support::TempDir app_dir;
  app::AppHandle app = test_support::make_test_app(app_dir.path());
  app.manage(store);
  command_registry::CommandTable table;
  page_commands::register_sync_commands(table);
  // Returns the reply as JSON text or else the error text, so one string comparison covers both
  // outcomes.
  auto call = [&](std::string_view name, const Json& args) {
    auto reply = command_registry::invoke_and_wait(table, app, name, command_registry::Payload::from_json(args));
    return reply ? reply->dump() : reply.error();
  };
  add_event("one", "W", "node", "n", "node.collapsed.set", "pending");
  server.route("/messages/n", HttpRoute::answer(200, "{}"));
  EXPECT_EQ(call("process_local_sync_events", {{"currentUserId", "me"}, {"cloudAccountId", "acct"}}),
            "invalid args `authToken` for command `process_local_sync_events`: command process_local_sync_events "
            "missing required key authToken");
  // A null workspace means no filter, and the limit of 0 still lets one row through, hence the
  // reply of 1.
  EXPECT_EQ(call("process_local_sync_events", {{"authToken", "tok"}, {"currentUserId", "me"}, {"cloudAccountId", "acct"},
                                                {"workspaceId", nullptr}, {"bootstrapOnly", false}, {"limit", 0}}),
            "1");
  // The only row is synced by now, so the empty optional reaches the page as JSON null.
  EXPECT_EQ(call("get_next_local_sync_retry_at", {{"currentUserId", "me"}, {"cloudAccountId", "acct"}}), "null");
}

// Errors reach the page as they are stored, and a reply past the body bound is judged by its status.
TEST_F(Push, ErrorsReachThePageWholeAndAReplyPastTheBoundIsJudgedByItsStatus) {
  const auto& logs = log_test::fresh_log_dir();
  test_support::TempDir app_dir;
  app::AppHandle app = test_support::make_test_app(app_dir.path());
  app.manage(store);
  // Reading 16 MiB on busy cores can outlast a request's 5 seconds; the bound is the subject here.
  app.manage(std::make_shared<cloud_sync::CloudClientPool>(
      cloud_sync::CloudTimeouts{std::chrono::seconds(30), std::chrono::seconds(30)}));
  command_registry::CommandTable table;
  page_commands::register_sync_commands(table);
  const std::string over_bound(16 * 1024 * 1024 + 1, 'x');  // one byte past the bound
  // A 600-character body is cut to its first 500 in the error. Past the bound the body is not
  // quoted at all and the status decides: 200 is synced, 500 is retried, and 404 on a terminal
  // event is given up.
  const struct {
    const char* event;
    const char* path;
    unsigned status;
    std::string body;
    std::string reply;       // the command's reply, or its error
    std::string row;         // status|last_error of the row after
  } cases[] = {
      {"node.collapsed.set", "/messages/n", 500, std::string(600, 'y'),
       "node.collapsed.set failed with status 500 Internal Server Error: " + std::string(500, 'y'),
       "pending|node.collapsed.set failed with status 500 Internal Server Error: " + std::string(500, 'y')},
      {"node.collapsed.set", "/messages/n", 200, over_bound, "1", "synced|-"},
      {"node.collapsed.set", "/messages/n", 500, over_bound,
       "node.collapsed.set failed with status 500 Internal Server Error and a reply body over the 16 MiB bound",
       "pending|node.collapsed.set failed with status 500 Internal Server Error and a reply body over the 16 MiB "
       "bound"},
      {"node.update_terminal", "/stream/finalize", 404, over_bound, "0",
       "dead|node.update_terminal failed with status 404 Not Found and a reply body over the 16 MiB bound"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(n) + " " + c.event + " " + std::to_string(c.status));
    const std::string id = "e" + std::to_string(++n);
    add_event(id, "W", "node", "n", c.event, "pending");
    server.route(c.path, HttpRoute::answer(c.status, c.body));
    auto reply = command_registry::invoke_and_wait(
        table, app, "process_local_sync_events",
        command_registry::Payload::from_json({{"authToken", "tok"}, {"currentUserId", "me"}, {"cloudAccountId", "acct"}}));
    EXPECT_EQ(reply ? reply->dump() : reply.error(), c.reply);
    EXPECT_EQ(query("SELECT status, last_error FROM local_sync_events WHERE id = '" + id + "'"), c.row + "\n");
    // Settles the row by hand, so a failed one cannot be sent again or counted in a later case.
    exec("UPDATE local_sync_events SET status = 'synced' WHERE id = ?1", id);
  }
  EXPECT_NE(log_test::read_file(logs / "backend.log")
                .find("[LOCAL_SYNC] event=node.collapsed.set entity_type=node entity_id=n warning=accepted with a "
                      "reply body over the 16 MiB bound; the reply was not read"),
            std::string::npos);
}

// Each answer is settled before the next request goes out.
class PushSettle : public Push {};

TEST_F(PushSettle, AKillWhileARequestWaitsResendsOnlyThatRow) {
  // Creation times rise with i, so row 59 is the last to go out, after 59 rows that are answered
  // at once.
  constexpr int kRows = 60;
  for (int i = 0; i < kRows; ++i)
    add_event("e" + std::to_string(100 + i), "W", "node", "n" + std::to_string(i), "node.collapsed.set", "pending",
              "{}", "me", "acct", kStartSeconds - kRows + i);
  for (int i = 0; i + 1 < kRows; ++i) server.route("/messages/n" + std::to_string(i), HttpRoute::answer(200, "{}"));
  // The last request is held on the server until the harness that sent it has been killed.
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool arrived = false;
    bool released = false;
    void release() {
      std::lock_guard lock(mutex);
      released = true;
      changed.notify_all();
    }
  } gate;
  // A failed ASSERT returns early from the test. This still opens the gate, so the server's
  // handler does not sit out its 120 seconds. Releasing twice does no harm.
  struct ReleaseAtEnd {
    Gate& gate;
    ~ReleaseAtEnd() { gate.release(); }
  } release_at_end{gate};
  auto held = HttpRoute::answer(200, "{}");
  held.before_answer = [&gate] {
    std::unique_lock lock(gate.mutex);
    gate.arrived = true;
    gate.changed.notify_all();
    // The predicate guards against waking too early and against a release that came first. The
    // time limit keeps a lost release from blocking the server for good.
    gate.changed.wait_for(lock, std::chrono::seconds(120), [&] { return gate.released; });
  };
  const std::string last = "/messages/n" + std::to_string(kRows - 1);
  server.route(last, held);

  // The harness owns the store file while it runs.
  ASSERT_TRUE(store->close());
  store.reset();
  {
    test_support::TempDir home;
    test_support::InvokeSession harness(dir.path(), {{"HOME", home.path().string()},
                                                     {"QUILLBAY_LOG_DIR", (home.path() / "logs").string()}});
    // The limit must cover all 60 rows: the default of 25 would end the push before the held
    // request. No reply is waited for, since none can come while the gate is shut.
    harness.send("process_local_sync_events",
                 {{"authToken", "tok"}, {"currentUserId", "me"}, {"cloudAccountId", "acct"}, {"limit", 100}});
    std::unique_lock lock(gate.mutex);
    // Once the last request has arrived, the 59 before it have been answered and settled, because
    // each answer is recorded before the next request leaves.
    ASSERT_TRUE(gate.changed.wait_for(lock, std::chrono::seconds(120), [&] { return gate.arrived; }))
        << "the last request never arrived\n" << harness.stderr_text();
    lock.unlock();
    harness.kill_hard();
  }
  // Opened only after the kill, so the answer finds no process left to record it.
  gate.release();

  // Restarted: the answered rows are synced, the one whose answer never came is pending again.
  open_store();
  EXPECT_EQ(query("SELECT status, COUNT(*) FROM local_sync_events GROUP BY status ORDER BY status"),
            "pending|1\nsynced|" + std::to_string(kRows - 1) + "\n");
  EXPECT_EQ(status_of("e" + std::to_string(100 + kRows - 1)), "pending");
  // Replaces the held route, so the resend is answered at once.
  server.route(last, HttpRoute::answer(200, "{}"));
  auto pushed = push();
  ASSERT_TRUE(pushed) << pushed.error();
  EXPECT_EQ(*pushed, 1u);
  // The first and the second-to-last row were each requested once, which shows that settled rows
  // are not sent again after the restart.
  EXPECT_EQ(server.requests("/messages/n0"), 1);
  EXPECT_EQ(server.requests("/messages/n" + std::to_string(kRows - 2)), 1);
  EXPECT_EQ(server.requests(last), 2);
  // Sent again under the same key: the server answers the repeat idempotently.
  std::vector<std::string> keys;
  for (const auto& request : server.received())
    if (request.target == last) keys.push_back(request.header("Idempotency-Key").value_or(""));
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], keys[1]);
}

TEST_F(PushSettle, AFailedRowsBackOffCountsFromItsOwnFailure) {
  add_event("first", "W", "node", "n1", "node.collapsed.set", "pending", "{}", "me", "acct", kStartSeconds - 1);
  add_event("second", "W", "node", "n2", "node.collapsed.set", "pending", "{}", "me", "acct", kStartSeconds);
  server.route("/messages/n1", HttpRoute::answer(500, ""));
  // The second request takes five seconds of the store's clock before it fails too.
  auto slow = HttpRoute::answer(500, "");
  // Moves the store's clock while the second request is out, so the two failures happen at start
  // and at start + 5.
  slow.before_answer = [this] { clock->advance_millis(5000); };
  server.route("/messages/n2", slow);
  ASSERT_FALSE(push());
  // Each row is due two seconds after its own failure: 0 + 2 = 2 and 5 + 2 = 7. One time taken for
  // the whole push would give both rows the same value.
  EXPECT_EQ(query("SELECT id, attempt_count, next_attempt_at - " + std::to_string(kStartSeconds) +
                  " FROM local_sync_events ORDER BY id"),
            "first|1|2\nsecond|1|7\n");
}

}  // namespace
