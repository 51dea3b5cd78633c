/*
 * Enqueues sync events through the fixture's write helper and checks which row, status and account
 * each one ends up with. The store is seeded with three workspaces that differ in backup flag and
 * account, and the clock moves only when a test advances it, so created, updated and next-attempt
 * times can be told apart. Expectations compare the returned event with the row count and device
 * id read back from the database.
 */
#include <gtest/gtest.h>

#include "db/outbox/outbox.h"
#include "nodes_fixture.h"

namespace {

using nodes_test::StoreFixture;
using std::nullopt;
using std::optional;
using std::string;

class Outbox : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    // Only 'local' has backup off, and it still has an account, so a null account on its events
    // comes from the flag and not from missing data.
    exec_script("INSERT INTO local_workspaces (id, user_id, name, created_at, updated_at, local_updated_at, "
         "cloud_backup_enabled, cloud_account_id) VALUES "
         "('backed', 'me', 'b', 'c', 'u', 1, 1, 'acct'), ('no_account', 'me', 'n', 'c', 'u', 1, 1, NULL), "
         "('local', 'me', 'l', 'c', 'u', 1, 0, 'acct')");
  }

  db::LocalSyncEventRow enqueue(optional<string> workspace, optional<string> user, const string& payload,
                                optional<string> mutation, const string& entity = "e1") {
    auto row = write(db::outbox::enqueue_local_sync_event_for_user, workspace, user, "thread", entity,
                     "thread.create", payload, mutation);
    // EXPECT is used because ASSERT cannot return from a function with a result; on failure the
    // caller gets a default row and its own checks fail too.
    EXPECT_TRUE(row) << row.error();
    return row.value_or(db::LocalSyncEventRow{});
  }

  string device_id() { return scalar("SELECT value FROM local_app_kv WHERE key = 'device_id'"); }
  int rows() { return std::stoi(scalar("SELECT COUNT(*) FROM local_sync_events")); }
};

TEST_F(Outbox, SameMutationLandsOnOneRow) {
  auto first = enqueue("backed", "me", R"({"v":1})", "m1");
  // The key joins device id, event type, entity id and mutation id with colons. Workspace, user
  // and payload are not part of it, so changing them still finds the same row.
  EXPECT_EQ(first.idempotency_key, device_id() + ":thread.create:e1:m1");
  EXPECT_EQ(first.status, "pending");
  EXPECT_EQ(first.cloud_account_id, "acct");
  EXPECT_EQ(first.next_attempt_at, kStartSeconds);
  clock->advance_millis(10'000);
  auto second = enqueue("backed", nullopt, R"({"v":2})", "m1");
  EXPECT_EQ(rows(), 1);
  EXPECT_EQ(second.id, first.id);
  EXPECT_EQ(second.payload_json, R"({"v":2})");
  EXPECT_EQ(second.created_at, kStartSeconds);
  EXPECT_EQ(second.updated_at, kStartSeconds + 10);
  EXPECT_EQ(second.user_id, "me");  // a missing user keeps the stored one
  // An empty mutation id is still a mutation id.
  EXPECT_EQ(enqueue("backed", "me", "{}", "").idempotency_key, device_id() + ":thread.create:e1:");
}

TEST_F(Outbox, RevivalFollowsTheStoredStatus) {
  enqueue("backed", "me", "{}", "synced");
  enqueue("backed", "me", "{}", "dead");
  // The LIKE pattern matches the mutation id at the end of the key, so each update touches one of
  // the two rows.
  exec_script("UPDATE local_sync_events SET status = 'synced', next_attempt_at = 5 WHERE idempotency_key LIKE '%:synced'");
  exec_script("UPDATE local_sync_events SET status = 'dead', attempt_count = 9, last_error = 'boom', next_attempt_at = 5 "
       "WHERE idempotency_key LIKE '%:dead'");
  clock->advance_millis(60'000);

  // A synced event takes the new payload but is not queued again: its status and its next attempt
  // of 5 stay.
  auto synced = enqueue("backed", "me", R"({"new":1})", "synced");
  EXPECT_EQ(synced.status, "synced");
  EXPECT_EQ(synced.next_attempt_at, 5);
  EXPECT_EQ(synced.payload_json, R"({"new":1})");
  // A dead event becomes pending and due at the current time, start plus 60, while its attempt
  // count and last error are kept.
  auto dead = enqueue("backed", "me", R"({"new":2})", "dead");
  EXPECT_EQ(dead.status, "pending");
  EXPECT_EQ(dead.next_attempt_at, kStartSeconds + 60);
  EXPECT_EQ(dead.attempt_count, 9);
  EXPECT_EQ(dead.last_error, "boom");
}

TEST_F(Outbox, WorkspaceDecidesStorageAndAccount) {
  // Without a mutation id every enqueue is a new row.
  auto a = enqueue("backed", "me", "{}", nullopt);
  auto b = enqueue("backed", "me", "{}", nullopt);
  EXPECT_NE(a.idempotency_key, b.idempotency_key);
  EXPECT_EQ(rows(), 2);

  // No workspace, an unknown one, or one without an account: stored without an account.
  EXPECT_EQ(enqueue(nullopt, "me", "{}", "x", "e2").cloud_account_id, nullopt);
  EXPECT_EQ(enqueue("unknown", "me", "{}", "x", "e3").cloud_account_id, nullopt);
  EXPECT_EQ(enqueue("no_account", "me", "{}", "x", "e4").status, "pending");
  // Moving an event to no workspace clears its workspace and account.
  enqueue("backed", "me", "{}", "move", "e5");
  auto moved = enqueue(nullopt, "me", "{}", "move", "e5");
  EXPECT_EQ(moved.workspace_id, nullopt);
  EXPECT_EQ(moved.cloud_account_id, nullopt);
  // Two rows without a mutation id plus one each for e2, e3, e4 and e5; the move reused the e5
  // row.
  EXPECT_EQ(rows(), 6);

  // Backup off: nothing stored, a local-only record instead.
  auto local = enqueue("local", "me", R"({"p":1})", "ignored", "e6");
  EXPECT_EQ(rows(), 6);
  // The id and the key are the same text, built without the device id or the mutation id.
  EXPECT_EQ(common::to_compact(db::to_json(local)),
            R"({"id":"local-only:thread.create:e6","workspaceId":"local","userId":"me","cloudAccountId":null,)"
            R"("entityType":"thread","entityId":"e6","eventType":"thread.create","payloadJson":"{\"p\":1}",)"
            R"("idempotencyKey":"local-only:thread.create:e6","status":"local_only","attemptCount":0,)"
            R"("nextAttemptAt":null,"lastError":null,"createdAt":1700000000,"updatedAt":1700000000})");
  // This variant reports the skipped event as a success holding nullopt, so the result is checked
  // before it is dereferenced.
  auto locked = write(db::outbox::enqueue_local_sync_event, string("local"), string("me"), "thread", "e6",
                      "thread.create", "{}", nullopt);
  ASSERT_TRUE(locked);
  EXPECT_EQ(*locked, nullopt);
}

}  // namespace
