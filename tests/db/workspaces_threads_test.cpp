/*
 * Tests how thread sessions are read from JSON, stored, listed, archived and given a first
 * message. The fixture holds three workspaces that differ in owner and in cloud backup, and the
 * tests pick one according to the rule they check. Most go through create(), which parses JSON and
 * then writes as a given user, and inspect the row or the queued sync event by SQL, because a
 * reply can differ from what is stored. The fixture clock moves only when a test advances it,
 * which makes exact timestamps possible.
 */
#include <gtest/gtest.h>

#include "db/workspaces/threads.h"
#include "nodes_fixture.h"

namespace {

using common::Json;
using nodes_test::StoreFixture;
using std::nullopt;
using std::string;

// Fixture with the workspaces and shortcuts that the TEST_F cases below share.
class Threads : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    // w1 belongs to "me" and has backup on, so its changes queue sync events; w2 also belongs to
    // "me" but queues none; "theirs" belongs to "you" and serves the refusal cases.
    exec_script("INSERT INTO local_workspaces (id, user_id, name, created_at, updated_at, local_updated_at, "
         "cloud_backup_enabled, cloud_account_id) VALUES ('w1', 'me', 'one', 'c', 'u', 1, 1, 'acct'), "
         "('w2', 'me', 'two', 'c', 'u', 1, 0, NULL), ('theirs', 'you', 'x', 'c', 'u', 1, 0, NULL)");
  }

  // A reading error marks the test as failed, yet an empty record is still returned so that the
  // helper can be used inside an expression.
  db::ThreadSessionPayload parse_thread(const string& json) {
    auto payload = json_read::read<db::ThreadSessionPayload>(Json::parse(json));
    EXPECT_TRUE(payload) << payload.error();
    return payload.value_or(db::ThreadSessionPayload{});
  }
  Result<db::ThreadSessionPayload> create(const string& json, const string& user = "me") {
    return write(db::workspaces::local_first_create_thread_session, user, parse_thread(json));
  }
  // The column text is pasted into the SQL, so it may be a whole expression such as "created_at ||
  // '|' || updated_at". Joining with || gives NULL as soon as one part is NULL.
  string thread(const string& id, const string& column) {
    return scalar("SELECT " + column + " FROM thread_sessions WHERE id = '" + id + "'");
  }
  // The id this store gave itself; it is the first part of the idempotency keys checked below.
  string device_id() { return scalar("SELECT value FROM local_app_kv WHERE key = 'device_id'"); }
};

// A record may be an object or an array of all 11 fields in order. Unknown keys are ignored, so
// "workspace_id" neither harms a good record nor stands in for "workspaceId". With several fields
// missing, the first in field order is named: the record lacking both id and source reports `id`.
TEST(ThreadRecord, ReaderNamesTheFirstMissingFieldAndAcceptsArrays) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"id":"t","workspaceId":"w","status":"active","source":"user","workspace_id":"x","other":1})", nullptr},
      {R"(["t","w",null,"active",null,null,null,null,null,"user",null])", nullptr},
      {R"({"workspaceId":"w","status":"active"})", "missing field `id`"},
      {R"({"id":"t","workspace_id":"w","status":"active","source":"user"})", "missing field `workspaceId`"},
      {R"({"id":"t","workspaceId":"w","status":"active"})", "missing field `source`"},
      {R"({"id":"t","workspaceId":"w","status":1,"source":"user"})", "invalid type: integer `1`, expected a string"},
      {R"(["t","w"])", "invalid length 2, expected struct ThreadSessionPayload with 11 elements"},
      {R"("t")", "invalid type: string \"t\", expected struct ThreadSessionPayload"},
  };
  for (const auto& c : cases) {
    auto read = json_read::read<db::ThreadSessionPayload>(Json::parse(c.json));
    if (!c.error) {
      EXPECT_TRUE(read) << c.json << ": " << read.error();
    } else {
      ASSERT_FALSE(read) << c.json;
      EXPECT_EQ(read.error(), c.error);
    }
  }
}

// Status and source must match a known word exactly, including case and spaces. Otherwise they
// fall back instead of failing: "Done" and " done" become "active", "Flow" becomes "user". Titles
// are trimmed, and a blank one is stored as NULL.
TEST_F(Threads, CreateNormalisesTheRecord) {
  struct Case {
    const char* status;
    const char* source;
    const char* title;  // JSON
    const char* stored_status;
    const char* stored_source;
    const char* stored_title;
  } cases[] = {
      {"done", "flow", R"("  Plan  ")", "done", "flow", "Plan"},
      {"archived", "legacy", R"(" \t ")", "archived", "legacy", "NULL"},
      {"Done", "delegation", "null", "active", "delegation", "NULL"},
      {" done", "workspace_default", R"("x")", "active", "workspace_default", "x"},
      {"", "converted_subgraph", R"("x")", "active", "converted_subgraph", "x"},
      {"active", "Flow", R"("x")", "active", "user", "x"},
      {"active", "", R"("x")", "active", "user", "x"},
  };
  int i = 0;
  for (const auto& c : cases) {
    // A new id per case makes each create an insert; a repeated id would bring in the rules for
    // updating an existing row.
    string id = "t" + std::to_string(i++);
    // The title goes in without added quotes because the table holds it as JSON, which lets a case
    // pass null.
    auto created = create(R"({"id":")" + id + R"(","workspaceId":"w2","status":")" + c.status +
                          R"(","source":")" + c.source + R"(","title":)" + c.title + "}");
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ(thread(id, "status"), c.stored_status) << id;
    EXPECT_EQ(thread(id, "source"), c.stored_source) << id;
    EXPECT_EQ(thread(id, "title"), c.stored_title) << id;
    // The reply carries the normalised status too, not the text that was sent.
    EXPECT_EQ(created->status, c.stored_status);
  }
  // Times: both default to the same millisecond text; an update time defaults to the creation time.
  ASSERT_TRUE(create(R"({"id":"times","workspaceId":"w2","status":"active","source":"user"})"));
  EXPECT_EQ(thread("times", "created_at || '|' || updated_at"), "1700000000000|1700000000000");
  // With only createdAt given, the update time copies "c1" rather than the clock.
  ASSERT_TRUE(create(R"({"id":"given","workspaceId":"w2","status":"active","source":"user","createdAt":"c1"})"));
  EXPECT_EQ(thread("given", "updated_at"), "c1");

  // Both ids are blank here, which shows that the thread id is checked first.
  EXPECT_EQ(create(R"({"id":"  ","workspaceId":" ","status":"active","source":"user"})").error(),
            "thread session id is required");
  EXPECT_EQ(create(R"({"id":"t","workspaceId":"\n","status":"active","source":"user"})").error(),
            "thread session workspace_id is required");
}

TEST_F(Threads, UpsertKeepsFirstMessageCreationAndTombstone) {
  // The spaces around both ids are deliberate: they are trimmed before anything is stored.
  auto first = create(R"({"id":" t1 ","workspaceId":" w1 ","status":"active","source":"user","createdAt":"c1",
                          "firstMessageId":"m1"})");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->id, "t1");
  EXPECT_EQ(first->workspace_id, "w1");
  // w1 is backed up, so this create queued the sole event so far. Its key is the device id, then
  // event type and thread id, twice over. The payload spells out unset fields as null and shows
  // updatedAt filled from createdAt.
  EXPECT_EQ(scalar("SELECT payload_json || '|' || idempotency_key FROM local_sync_events"),
            R"({"id":"t1","workspaceId":"w1","title":null,"status":"active","createdAt":"c1","updatedAt":"c1",)"
            R"("baseCommitSha":null,"firstMessageId":"m1","parentThreadId":null,"source":"user","anchorNodeId":null}|)" +
                device_id() + ":thread.create:t1:thread.create:t1");

  // Three seconds take local_updated_at, which is kept in seconds, from 1700000000 to 1700000003.
  clock->advance_millis(3000);
  auto second = create(R"({"id":"t1","workspaceId":"w2","status":"done","source":"user","createdAt":"c2"})");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->created_at, "c2");  // the reply echoes the caller
  // The stored row keeps c1 and, since the second record names no first message, m1 as well; the
  // workspace does follow the new record.
  EXPECT_EQ(thread("t1", "created_at || '|' || first_message_id || '|' || workspace_id || '|' || local_updated_at"),
            "c1|m1|w2|1700000003");
  // A first message that is given replaces the stored one; only an absent one leaves it alone.
  ASSERT_TRUE(create(R"({"id":"t1","workspaceId":"w2","status":"done","source":"user","firstMessageId":"m2"})"));
  EXPECT_EQ(thread("t1", "first_message_id"), "m2");

  // An archived thread stays archived and hidden; its create event is queued again on the same key.
  ASSERT_TRUE(create(R"({"id":"t3","workspaceId":"w1","status":"active","source":"user"})"));
  ASSERT_TRUE(write(db::workspaces::local_first_archive_thread_session, "me", "w1", "t3"));
  ASSERT_TRUE(create(R"({"id":"t3","workspaceId":"w1","status":"active","source":"user","title":"again"})"));
  // The create succeeds, but deleted_at survives it, so a late or repeated create cannot bring an
  // archived thread back.
  EXPECT_EQ(thread("t3", "deleted_at IS NOT NULL"), "1");
  EXPECT_FALSE(read(db::workspaces::get_thread_session_by_id, "t3").value());
  // The second create has the same idempotency key as the first, so there is still one event.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM local_sync_events WHERE entity_id = 't3' AND event_type = 'thread.create'"),
            "1");
}

TEST_F(Threads, ListingOrderAndReads) {
  // The done and archived rows have the latest time, "9", so sorting by time alone would put them
  // first.
  const char* rows[][3] = {{"a_old", "active", "1"}, {"a_new", "active", "2"}, {"a_tie", "active", "2"},
                           {"d", "done", "9"},       {"x", "archived", "9"}};
  for (auto& row : rows) {
    ASSERT_TRUE(create(string(R"({"id":")") + row[0] + R"(","workspaceId":"w2","status":")" + row[1] +
                       R"(","source":"user","updatedAt":")" + row[2] + R"("})"));
  }
  ASSERT_TRUE(create(R"({"id":"elsewhere","workspaceId":"w1","status":"active","source":"user"})"));
  std::vector<string> order;
  auto listed = read(db::workspaces::list_thread_sessions_for_workspace, "w2").value();
  for (const auto& t : listed) order.push_back(t.id);
  // Status ranks first (active, done, archived), then the later update time; the two rows at "2"
  // come out as a_new, a_tie.
  EXPECT_EQ(order, (std::vector<string>{"a_new", "a_tie", "a_old", "d", "x"}));
  // Listing takes the workspace id as given, unlike create and archive, which trim it.
  EXPECT_TRUE(read(db::workspaces::list_thread_sessions_for_workspace, " w2").value().empty());
  EXPECT_EQ(read(db::workspaces::get_thread_session_by_id, "elsewhere").value()->workspace_id, "w1");
}

TEST_F(Threads, ArchiveQueuesDeleteOnce) {
  ASSERT_TRUE(create(R"({"id":"t1","workspaceId":"w1","status":"active","source":"user"})"));
  EXPECT_EQ(write(db::workspaces::local_first_archive_thread_session, "me", " ", "").error(), "workspace_id is required");
  EXPECT_EQ(write(db::workspaces::local_first_archive_thread_session, "me", "w1", " ").error(), "thread_id is required");
  // w2 belongs to the same user, so this refusal is about the thread not being in the workspace
  // named.
  EXPECT_EQ(write(db::workspaces::local_first_archive_thread_session, "me", "w2", "t1").error(), "Thread session not found.");
  ASSERT_TRUE(write(db::workspaces::local_first_archive_thread_session, "me", " w1 ", " t1 "));
  EXPECT_EQ(thread("t1", "status || '|' || deleted_at || '|' || updated_at"), "archived|1700000000000|1700000000000");
  // The delete event carries just the workspace id; its key is built like that of a create event.
  EXPECT_EQ(scalar("SELECT payload_json || '|' || idempotency_key FROM local_sync_events WHERE event_type = "
                   "'thread.delete'"),
            R"({"workspaceId":"w1"}|)" + device_id() + ":thread.delete:t1:thread.delete:t1");
  // An archived thread counts as not found, so archiving again stops here and cannot queue a
  // second delete.
  EXPECT_EQ(write(db::workspaces::local_first_archive_thread_session, "me", "w1", "t1").error(), "Thread session not found.");

  // Without backup nothing is queued.
  ASSERT_TRUE(create(R"({"id":"t2","workspaceId":"w2","status":"active","source":"user"})"));
  ASSERT_TRUE(write(db::workspaces::local_first_archive_thread_session, "me", "w2", "t2"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM local_sync_events WHERE workspace_id = 'w2'"), "0");
}

TEST_F(Threads, OtherUsersWorkspacesAreRefused) {
  const string refused = "Workspace not found for active account.";
  EXPECT_EQ(create(R"({"id":"t1","workspaceId":"theirs","status":"active","source":"user"})").error(), refused);
  EXPECT_EQ(thread("t1", "id"), "<none>");
  // Nor can a thread of another user's workspace be moved out of it or archived.
  ASSERT_TRUE(create(R"({"id":"t2","workspaceId":"theirs","status":"active","source":"user"})", "you"));
  // The target w2 is the caller's own, so the refusal rests on the workspace the thread is in now.
  EXPECT_EQ(create(R"({"id":"t2","workspaceId":"w2","status":"active","source":"user"})").error(), refused);
  EXPECT_EQ(write(db::workspaces::local_first_archive_thread_session, "me", "theirs", "t2").error(), refused);
  EXPECT_EQ(thread("t2", "workspace_id || '|' || (deleted_at IS NULL)"), "theirs|1");
  // A workspace the store does not know yet is no one's.
  EXPECT_TRUE(create(R"({"id":"t3","workspaceId":"not_yet","status":"active","source":"user"})"));
}

// A claim offers a candidate as the thread's first message and returns true when that candidate is
// recorded. A value already set stays; failing that, an existing root user message takes
// precedence over the candidate.
TEST_F(Threads, ClaimRecordsOneFirstMessage) {
  for (const char* id : {"empty", "rooted", "claimed"}) {
    ASSERT_TRUE(create(string(R"({"id":")") + id + R"(","workspaceId":"w2","status":"active","source":"user"})"));
  }
  // The marker "kept" would be overwritten if a claim touched a row that already has its first
  // message.
  exec_script("UPDATE thread_sessions SET first_message_id = 'm0', updated_at = 'kept' WHERE id = 'claimed'");
  // u_a and u_b tie at time '5', and u_b is inserted first, so picking u_a shows that the id
  // breaks the tie. The three rows at '1' are earlier but do not qualify: one has a parent, one is
  // from the assistant, one is deleted.
  exec_script("INSERT INTO local_nodes (id, workspace_id, thread_id, parent_id, role, created_at, updated_at, deleted_at, "
       "local_updated_at) VALUES "
       "('u_b', 'w2', 'rooted', NULL, 'user', '5', 'u', NULL, 1), ('u_a', 'w2', 'rooted', NULL, 'user', '5', 'u', NULL, 1), "
       "('early_child', 'w2', 'rooted', 'u_a', 'user', '1', 'u', NULL, 1), "
       "('early_assistant', 'w2', 'rooted', NULL, 'assistant', '1', 'u', NULL, 1), "
       "('early_deleted', 'w2', 'rooted', NULL, 'user', '1', 'u', 'x', 1)");
  clock->advance_millis(2000);

  EXPECT_EQ(write(db::workspaces::claim_thread_first_message, "w2", "empty", "cand").value(), true);
  EXPECT_EQ(thread("empty", "first_message_id || '|' || updated_at || '|' || local_updated_at"),
            "cand|1700000002000|1700000002");
  // The thread gains a first message here, but it is u_a and not the offered u_b, hence false.
  EXPECT_EQ(write(db::workspaces::claim_thread_first_message, "w2", "rooted", "u_b").value(), false);
  EXPECT_EQ(thread("rooted", "first_message_id"), "u_a");
  EXPECT_EQ(write(db::workspaces::claim_thread_first_message, "w2", "claimed", "cand").value(), false);
  EXPECT_EQ(thread("claimed", "first_message_id || '|' || updated_at"), "m0|kept");
  // The thread exists in w2; naming another workspace makes it count as missing, as archiving does
  // below.
  EXPECT_EQ(write(db::workspaces::claim_thread_first_message, "w1", "empty", "cand").error(), "Thread empty does not exist.");
  ASSERT_TRUE(write(db::workspaces::local_first_archive_thread_session, "me", "w2", "claimed"));
  EXPECT_EQ(write(db::workspaces::claim_thread_first_message, "w2", "claimed", "c").error(), "Thread claimed does not exist.");
}

}  // namespace
