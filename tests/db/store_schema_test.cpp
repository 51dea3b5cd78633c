// A fresh store has every table and index, including those the migrations add, and opening it
// again changes nothing.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "common/clock.h"
#include "db/schema/migrations.h"
#include "db/store.h"
#include "db/store_clock.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace {

// Reads the names from sqlite_master in a read transaction. A failure inside the callback leaves
// through TRY and is reported below as a non-fatal failure, so the caller still gets the names
// gathered so far, possibly none. The set makes the comparison independent of the order in which
// objects were created.
std::set<std::string> names_of(db::Store& store, const std::string& type) {
  std::set<std::string> names;
  auto status = store.read([&](db::ReadTx& tx) -> Status {
    // The filter leaves out SQLite's own objects, such as the sqlite_autoindex_ entries behind
    // primary keys and unique constraints, which no CREATE INDEX statement names.
    auto stmt = TRY(tx.conn().prepare(
        "SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_%'"));
    TRY(stmt.bind_all(type));
    while (TRY(stmt.step())) names.insert(stmt.text(0));
    return {};
  });
  EXPECT_TRUE(status) << status.error();
  return names;
}

// The pragma as the writer's and as a reader's connection see it.
std::string pragma_text(db::Store& store, const std::string& pragma) {
  std::string value;
  auto status = store.write([&](db::Tx& tx) -> Status {
    auto stmt = TRY(tx.conn().prepare("PRAGMA " + pragma));
    if (TRY(stmt.step())) value = stmt.text(0);
    return {};
  });
  EXPECT_TRUE(status) << status.error();
  std::string seen_by_reader;
  status = store.read([&](db::ReadTx& tx) -> Status {
    auto stmt = TRY(tx.conn().prepare("PRAGMA " + pragma));
    if (TRY(stmt.step())) seen_by_reader = stmt.text(0);
    return {};
  });
  EXPECT_TRUE(status) << status.error();
  EXPECT_EQ(seen_by_reader, value) << pragma;
  return value;
}

TEST(StoreSchema, FreshStoreHasEveryTableAndIndexInMissingParents) {
  test_support::TempDir tmp;
  // None of the three nested folders exists yet, so the opening has to create the whole chain.
  auto store = db::Store::open(tmp / "a" / "b" / "c");
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ((*store)->path(), tmp / "a" / "b" / "c" / "telemetry.db");
  EXPECT_EQ((*store)->path_text(), (tmp / "a" / "b" / "c" / "telemetry.db").string());

  const std::set<std::string> tables = {
      "agent_events", "tool_calls", "local_messages", "session_status", "session_kv",
      "agent_run_ledger", "agent_launch_requests", "login_profiles", "agent_run_events",
      "local_authoritative_nodes", "local_app_kv", "local_nodes", "orchestration_memory",
      "thread_sessions", "subgraph_thread_conversions", "local_workspaces", "local_sync_events",
      "local_insights", "background_observations", "insight_candidates", "insight_explorations",
      "surfaced_insights", "insight_feedback", "local_commits", "local_commit_parents",
      "local_commit_observations"};
  // A set swallows a name listed twice, so the size check catches a slip in the list itself. A new
  // table changes this number too.
  EXPECT_EQ(tables.size(), 26u);
  // Set equality works both ways: a missing table fails, and so does one added to the schema but
  // not listed here.
  EXPECT_EQ(names_of(**store, "table"), tables);

  const std::set<std::string> indexes = {
      "idx_agent_events_session", "idx_agent_events_ts", "idx_tool_calls_session", "idx_tool_calls_name",
      "idx_local_messages_session", "idx_local_messages_unsynced", "idx_agent_run_ledger_assistant",
      "idx_agent_run_ledger_status", "idx_agent_run_ledger_repo", "idx_agent_run_ledger_login_profile",
      "idx_agent_run_ledger_unfinished", "idx_local_nodes_live_assistants",
      "idx_agent_launch_requests_assistant", "idx_agent_launch_requests_status", "idx_login_profiles_provider",
      "idx_agent_run_events_run_seq", "idx_agent_run_events_assistant", "idx_local_authoritative_nodes_workspace",
      "idx_local_authoritative_nodes_sync", "idx_local_nodes_workspace", "idx_local_nodes_parent",
      "idx_local_nodes_thread", "idx_local_nodes_controlled_by", "idx_orchestration_memory_workspace",
      "idx_thread_sessions_workspace", "idx_thread_sessions_parent", "idx_local_workspaces_user_status",
      "idx_local_sync_events_due", "idx_local_sync_events_entity", "idx_local_sync_events_entity_status_updated",
      "idx_local_sync_events_due_user", "idx_local_sync_events_open_bootstrap", "idx_local_insights_workspace_status", "idx_local_insights_parent",
      "idx_background_observations_workspace_source", "idx_insight_candidates_workspace_status",
      "idx_insight_candidates_parent", "idx_insight_explorations_candidate",
      "idx_surfaced_insights_workspace_active", "idx_insight_feedback_insight",
      "idx_local_commits_workspace_first_parent", "idx_local_commits_workspace_produced_by_node",
      "idx_local_commit_parents_parent"};
  EXPECT_EQ(names_of(**store, "index"), indexes);

  EXPECT_EQ(pragma_text(**store, "journal_mode"), "wal");
  EXPECT_EQ(pragma_text(**store, "synchronous"), "1");  // NORMAL
  EXPECT_EQ(pragma_text(**store, "busy_timeout"), "5000");
  // SQLite leaves foreign keys off unless a connection turns them on; the refused orphan row in
  // the enforcement test below depends on this.
  EXPECT_EQ(pragma_text(**store, "foreign_keys"), "1");
  EXPECT_EQ(pragma_text(**store, "user_version"), std::to_string(db::schema::schema_version()));
}

TEST(StoreSchema, ReopeningLeavesTheSchemaUnchanged) {
  test_support::TempDir tmp;
  // Runs outside the store, in the sqlite3 program. Each opening sits in its own block, so its
  // store is gone before the schema is read.
  auto dump = [&] {
    return test_support::run_command({"sqlite3", (tmp / "telemetry.db").string(), ".schema"}).out;
  };
  { ASSERT_TRUE(db::Store::open(tmp.path())); }
  const std::string first = dump();
  { ASSERT_TRUE(db::Store::open(tmp.path())); }
  EXPECT_EQ(dump(), first);
  // The exit code of the dump is not looked at, so two empty outputs would compare equal; finding
  // a known table shows that there was a schema to compare.
  EXPECT_NE(first.find("CREATE TABLE local_workspaces"), std::string::npos);
}

// All statements share one write transaction. A violated constraint undoes only its own statement,
// so the refused inserts leave the transaction usable and row c1 in place for the later ones to
// collide with.
TEST(StoreSchema, ForeignKeysAndUniquenessAreEnforced) {
  test_support::TempDir tmp;
  auto store = db::Store::open(tmp.path());
  ASSERT_TRUE(store) << store.error();
  auto status = (*store)->write([](db::Tx& tx) -> Status {
    db::sqlite::Connection& conn = tx.conn();
    // Working memory needs an existing owner node.
    EXPECT_FALSE(conn.exec("INSERT INTO orchestration_memory (owner_node_id, workspace_id, name, kind, value_json, "
                           "created_at, updated_at) VALUES ('missing', 'w', 'n', 'value', '1', 't', 't')"));
    // A conversion key and a converted root are each used once per workspace.
    TRY(conn.exec("INSERT INTO subgraph_thread_conversions (id, workspace_id, idempotency_key, root_node_id, "
                  "target_thread_id, original_parent_id, moved_node_ids_json, created_at) "
                  "VALUES ('c1', 'w', 'k', 'r', 't', 'p', '[]', '0')"));
    // Repeats key 'k' with a new id and a new root 'r2', so only the key's uniqueness can refuse
    // it.
    EXPECT_FALSE(conn.exec("INSERT INTO subgraph_thread_conversions (id, workspace_id, idempotency_key, root_node_id, "
                           "target_thread_id, original_parent_id, moved_node_ids_json, created_at) "
                           "VALUES ('c2', 'w', 'k', 'r2', 't', 'p', '[]', '0')"));
    // The reverse case: key 'k2' is new and root 'r' is taken, so only the root's uniqueness can
    // refuse it.
    EXPECT_FALSE(conn.exec("INSERT INTO subgraph_thread_conversions (id, workspace_id, idempotency_key, root_node_id, "
                           "target_thread_id, original_parent_id, moved_node_ids_json, created_at) "
                           "VALUES ('c3', 'w', 'k2', 'r', 't', 'p', '[]', '0')"));
    // Observations differing only in ref or source are separate rows.
    TRY(conn.exec("INSERT INTO local_commit_observations (workspace_id, commit_sha, git_ref, source_kind, "
                  "first_seen_at, last_seen_at) VALUES ('w', 's', '', 'agent', 1, 1), ('w', 's', 'main', 'agent', 1, 1), "
                  "('w', 's', '', 'merge', 1, 1)"));
    return {};
  });
  // Inserts that must succeed are wrapped in TRY, so a wrongly refused one ends the callback early
  // and shows up here with SQLite's message.
  EXPECT_TRUE(status) << status.error();
}

TEST(StoreSchema, UncreatableDirectoryFailsWithTheSystemMessage) {
  test_support::TempDir tmp;
  // An ordinary file stands where a parent folder is needed, so creating "sub" beneath it fails
  // with ENOTDIR, number 20, whatever the user's permissions.
  test_support::run_shell("touch blocker", tmp.path());
  auto store = db::Store::open(tmp / "blocker" / "sub");
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error(),
            "Could not create the data folder " + (tmp / "blocker" / "sub").string() + ": Not a directory (os error 20)");
}

TEST(StoreClock, MillisecondShapedTextHasSecondPrecision) {
  common::ManualClock clock(1'700'000'000'987);
  // 1700000000987 ms is cut to 1700000000 whole seconds and written as milliseconds again, so the
  // 987 is lost; rounding would give 1700000001000.
  EXPECT_EQ(db::chrono_like_now(clock), "1700000000000");
  // Just under one second cuts down to zero, written as a single "0" without padding.
  clock.set_unix_millis(999);
  EXPECT_EQ(db::chrono_like_now(clock), "0");
}

}  // namespace
