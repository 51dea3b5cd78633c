/*
 * Checks a key-value table, the local user and device ids kept in it, and the session status rows.
 * Operations run through the fixture's read and write, and the results are then read back with
 * plain SQL. Moving the clock with set_now between calls tells a kept timestamp from a rewritten
 * one. Fetching the identity goes through write, since it creates missing ids and can also move
 * pending sync events to the local user.
 */
#include "common/ids.h"
#include "db/settings/settings.h"
#include "db/telemetry/telemetry.h"
#include "db/workspaces/workspaces.h"
#include "settings_store_fixture.h"

namespace {

class AppSettings : public settings_test::StoreFixture {
 public:
  int64_t kv_count() { return integer("SELECT COUNT(*) FROM local_app_kv"); }
  // Column and key are pasted into the SQL text, so pass plain literals without quotes.
  int64_t kv_time(const std::string& column, const std::string& key) {
    return integer("SELECT " + column + " FROM local_app_kv WHERE key = '" + key + "'");
  }
};

TEST_F(AppSettings, SetKeepsCreatedAtAndMovesUpdatedAt) {
  // A missing key is a successful read holding an empty optional, not an error.
  auto absent = read(db::settings::local_app_kv_get, "k");
  ASSERT_TRUE(absent);
  EXPECT_EQ(*absent, std::nullopt);

  ASSERT_TRUE(write(db::settings::local_app_kv_set, "k", "one"));
  // The 30 seconds separate the two times: a set that replaced the whole row would move created_at
  // to kStart + 30 as well.
  set_now(kStart + 30);
  ASSERT_TRUE(write(db::settings::local_app_kv_set, "k", "two"));
  EXPECT_EQ(*read(db::settings::local_app_kv_get, "k"), "two");
  EXPECT_EQ(kv_time("created_at", "k"), kStart);
  EXPECT_EQ(kv_time("updated_at", "k"), kStart + 30);
}

TEST_F(AppSettings, IdentityIsCreatedOnceAndSurvivesAReopen) {
  auto first = write(db::settings::get_local_identity);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(common::is_uuid_text(first->local_user_id));
  EXPECT_TRUE(common::is_uuid_text(first->local_device_id));
  EXPECT_NE(first->local_user_id, first->local_device_id);
  // The device id is stored under "device_id", although the struct and the JSON call it
  // local_device_id and localDeviceId. Reading under another key would find nothing and create a
  // new identity for an existing store.
  for (const char* key : {"local_user_id", "device_id"}) {
    EXPECT_EQ(kv_time("created_at", key), kStart) << key;
    EXPECT_EQ(kv_time("updated_at", key), kStart) << key;
  }

  // The clock moves before the reopen, so a rewrite of either row would show kStart + 100 in
  // updated_at. Reopening makes the second call depend on the stored rows.
  set_now(kStart + 100);
  open_store();
  auto again = write(db::settings::get_local_identity);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->local_user_id, first->local_user_id);
  EXPECT_EQ(again->local_device_id, first->local_device_id);
  // One row for the user id and one for the device id; the second call adds none.
  EXPECT_EQ(kv_count(), 2);
  EXPECT_EQ(kv_time("updated_at", "local_user_id"), kStart) << "a later read writes nothing";
  EXPECT_EQ(to_json(*again).dump(), R"({"localUserId":")" + first->local_user_id + R"(","localDeviceId":")" +
                                        first->local_device_id + "\"}");
}

TEST_F(AppSettings, AStoredBlankUserIdIsReturnedAsStoredAndRehomesNothing) {
  // Two spaces count as a present value, so no new id is generated in their place.
  exec_script("INSERT INTO local_app_kv VALUES ('local_user_id', '  ', 1, 1)");
  exec_script("INSERT INTO local_workspaces (id, user_id, name, created_at, updated_at, local_updated_at) "
       "VALUES ('w1', 'cloud-user', 'W', 't', 't', 1)");
  auto identity = write(db::settings::get_local_identity);
  ASSERT_TRUE(identity) << identity.error();
  EXPECT_EQ(identity->local_user_id, "  ");
  // Moving the workspace would have put its old owner into cloud_account_id, as in the repair test
  // further down; both columns stay as seeded.
  EXPECT_EQ(text("SELECT user_id FROM local_workspaces"), "cloud-user");
  EXPECT_EQ(text("SELECT cloud_account_id FROM local_workspaces"), std::nullopt);
}

// An identifier that cannot be read as text is never replaced (that would be another identity); the
// failure names its key.
TEST_F(AppSettings, AnUnreadableIdentifierFailsNamingItsKey) {
  for (const char* key : {"local_user_id", "device_id"}) {
    // Clearing the table leaves one unreadable key per pass, so the error can be tied to that key.
    // The value is a blob literal, which SQLite keeps as a blob whatever the column's declared
    // type.
    exec_script("DELETE FROM local_app_kv");
    exec_script(std::string("INSERT INTO local_app_kv VALUES ('") + key + "', x'00ff', 1, 1)");
    auto identity = write(db::settings::get_local_identity);
    ASSERT_FALSE(identity) << key;
    EXPECT_EQ(identity.error(), std::string("Cannot read local_app_kv key \"") + key +
                                    "\": Invalid column type Blob at index: 0, name: value");
    // The type is still blob after the failure, so the value was not overwritten with a generated
    // id.
    EXPECT_EQ(text(std::string("SELECT typeof(value) FROM local_app_kv WHERE key = '") + key + "'"), "blob");
  }
}

// An identity read moves the pending outbox events of the local user's backed-up workspaces onto
// the local user; workspaces of other user ids stay theirs (the migration re-homes the legacy ones
// once, see store_migration_test).
TEST_F(AppSettings, IdentityReadRehomesPendingEventsOfTheLocalUsersBackedUpWorkspaces) {
  exec_script("INSERT INTO local_app_kv VALUES ('local_user_id', 'me', 1, 1)");
  // User and account are passed as SQL text with their own quotes so that a bare NULL is possible,
  // while id and sync are quoted here. The backup flag follows from the account: "NULL" gives 0,
  // anything else 1, so "legacy" is the one backed-up workspace.
  auto workspace = [&](const char* id, const char* user, const char* account, const char* sync) {
    exec_script(std::string("INSERT INTO local_workspaces (id, user_id, name, sync_status, cloud_account_id, created_at, "
                     "updated_at, local_updated_at, cloud_backup_enabled) VALUES ('") + id + "', " + user + ", 'W', '" +
                sync + "', " + account + ", 't', 't', 1, " + (std::string(account) == "NULL" ? "0" : "1") + ")");
  };
  workspace("legacy", "'me'", "'cloud-1'", "sync_pending");     // re-homed by the migration earlier
  workspace("foreign", "'cloud-2'", "NULL", "local_only");      // another user id: stays theirs
  workspace("orphan", "NULL", "NULL", "local_only");            // no owner: left alone
  // The event id doubles as the idempotency key, which keeps the keys distinct. User and account
  // are raw SQL text here too.
  auto event = [&](const char* id, const char* ws, const char* user, const char* account, const char* status) {
    exec_script(std::string("INSERT INTO local_sync_events (id, workspace_id, user_id, entity_type, entity_id, event_type, "
                     "payload_json, idempotency_key, cloud_account_id, status, created_at, updated_at) VALUES ('") +
         id + "', '" + ws + "', " + user + ", 'node', 'e', 'x', '{}', '" + id + "', " + account + ", '" + status +
         "', 1, 1)");
  };
  event("e-legacy", "legacy", "'cloud-1'", "NULL", "pending");  // re-homed with the workspace's account
  event("e-synced", "legacy", "'cloud-1'", "NULL", "synced");   // not pending: left alone
  event("e-foreign", "foreign", "'cloud-2'", "NULL", "pending");  // not the local user's workspace
  event("e-no-backup", "orphan", "NULL", "NULL", "pending");    // workspace not backed up: left alone

  ASSERT_TRUE(write(db::settings::get_local_identity));
  // The workspace rows come out exactly as seeded: this call moves events, not workspaces.
  EXPECT_EQ(query("SELECT id, user_id, cloud_account_id, cloud_backup_enabled, sync_status FROM local_workspaces "
                  "ORDER BY id"),
            "foreign|cloud-2|-|0|local_only\nlegacy|me|cloud-1|1|sync_pending\norphan|-|-|0|local_only\n");
  // One event changes: e-legacy goes from user cloud-1 without an account to user me with account
  // cloud-1, the account of its workspace. The synced event in that workspace keeps its old user
  // and its NULL account.
  EXPECT_EQ(query("SELECT id, user_id, cloud_account_id FROM local_sync_events ORDER BY id"),
            "e-foreign|cloud-2|-\ne-legacy|me|cloud-1\ne-no-backup|-|-\ne-synced|cloud-1|-\n");
}

TEST_F(AppSettings, RepairWithACloudUserMovesOnlyThatUsersRows) {
  // Row a belongs to the given cloud user and has no account, b belongs to someone else, and c has
  // the right user but is already tied to another account.
  exec_script("INSERT INTO local_workspaces (id, user_id, name, cloud_account_id, created_at, updated_at, local_updated_at) "
       "VALUES ('a', 'cloud', 'W', NULL, 't', 't', 1), ('b', 'other', 'W', NULL, 't', 't', 1), "
       "('c', 'cloud', 'W', 'elsewhere', 't', 't', 1)");
  // The first id receives the rows and the second is the owner to take them from. That old owner
  // is kept as the account, so a ends up as me with account cloud, while b and c stay unchanged.
  auto status = write(db::workspaces::repair_legacy_cloud_owned_local_rows, "me", std::string_view("cloud"));
  ASSERT_TRUE(status) << status.error();
  // COALESCE is needed because joining a NULL with || gives NULL, and group_concat skips NULLs, so
  // row b would vanish from the result.
  EXPECT_EQ(text("SELECT group_concat(id || ':' || user_id || ':' || COALESCE(cloud_account_id, '-'), ' ') "
                 "FROM (SELECT * FROM local_workspaces ORDER BY id)"),
            "a:me:cloud b:other:- c:cloud:elsewhere");
}

class Sessions : public settings_test::StoreFixture {
 public:
  // Values come back as text, so times are compared through std::to_string, and a NULL column
  // reads as an empty optional.
  std::optional<std::string> column(const std::string& name, const std::string& id = "s") {
    return text("SELECT " + name + " FROM session_status WHERE session_id = '" + id + "'");
  }
};

TEST_F(Sessions, EnsureCreatesRunningAndReplacesOnlyGivenPaths) {
  ASSERT_TRUE(write(db::telemetry::ensure_session, "s", std::string("/repo"), std::string("/wt")));
  set_now(kStart + 9);
  // An empty optional means "keep what is stored", not "clear it": both paths survive this call,
  // and the next one changes just the repo path.
  ASSERT_TRUE(write(db::telemetry::ensure_session, "s", std::nullopt, std::nullopt));
  EXPECT_EQ(column("repo_path"), "/repo");
  EXPECT_EQ(column("worktree_path"), "/wt");
  ASSERT_TRUE(write(db::telemetry::ensure_session, "s", std::string("/repo2"), std::nullopt));
  EXPECT_EQ(column("repo_path"), "/repo2");
  EXPECT_EQ(column("worktree_path"), "/wt");
  EXPECT_EQ(column("status"), "running");
  // The later calls ran at kStart + 9, so this shows that ensuring an existing session does not
  // recreate its row.
  EXPECT_EQ(column("created_at"), std::to_string(kStart));
}

TEST_F(Sessions, ClosingStatusesStampCompletedAt) {
  // The match is exact and case-sensitive: "Completed" is stored as given but gets no completion
  // time.
  const struct {
    const char* status;
    bool stamps;
  } cases[] = {{"completed", true}, {"cancelled", true}, {"failed", true},  {"error", true},
               {"Completed", false}, {"running", false}, {"finalizing", false}};
  int64_t now = kStart;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Each case runs at its own second, "completed" at kStart + 1 and "cancelled" at kStart + 2,
    // so a stamp can't match by coincidence.
    set_now(++now);
    const std::string id = std::string("new-") + c.status;
    // No ensure_session comes first: updating the status of an unknown id creates its row.
    ASSERT_TRUE(write(db::telemetry::update_session_status, id, c.status, std::nullopt, std::nullopt));
    EXPECT_EQ(column("status", id), c.status);
    EXPECT_EQ(column("completed_at", id), c.stamps ? std::optional(std::to_string(now)) : std::nullopt);
  }
  // A later status that does not close keeps the stamp; a later closing one overwrites it.
  set_now(kStart + 100);
  ASSERT_TRUE(write(db::telemetry::update_session_status, "new-completed", "running", std::nullopt, std::nullopt));
  // kStart + 1 is the stamp from the first case in the loop, still there although the session is
  // running again.
  EXPECT_EQ(column("completed_at", "new-completed"), std::to_string(kStart + 1));
  ASSERT_TRUE(write(db::telemetry::update_session_status, "new-completed", "failed", std::string("/r"), std::nullopt));
  EXPECT_EQ(column("completed_at", "new-completed"), std::to_string(kStart + 100));
  EXPECT_EQ(column("repo_path", "new-completed"), "/r");
}

}  // namespace
