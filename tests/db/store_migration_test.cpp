// Opening files written by earlier versions: the numbered migration steps (added columns,
// back-fills, the legacy node copy), the outbox reset of every opening, a failing step, and
// several openers at once. Old files are built from SQL text with the sqlite3 program.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "db/schema/migrations.h"
#include "db/store.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// The tables as an older version wrote them: no migrated columns, legacy commit columns.
constexpr const char* kOldFile = R"sql(
CREATE TABLE local_workspaces (
  id TEXT PRIMARY KEY, name TEXT NOT NULL, folder_path TEXT, repo_path TEXT, base_commit_sha TEXT,
  created_at TEXT NOT NULL, updated_at TEXT NOT NULL, deleted_at TEXT, local_updated_at INTEGER NOT NULL,
  server_ack_at TEXT, server_version TEXT);
CREATE TABLE local_nodes (
  id TEXT PRIMARY KEY, workspace_id TEXT NOT NULL, parent_id TEXT, role TEXT NOT NULL,
  content TEXT NOT NULL DEFAULT '', status TEXT, execution_data_json TEXT, payload_json TEXT,
  prompt_tokens INTEGER, completion_tokens INTEGER, total_tokens INTEGER, git_branch_name TEXT,
  git_commit_sha TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL, deleted_at TEXT,
  local_updated_at INTEGER NOT NULL, server_ack_at TEXT, server_version TEXT);
CREATE TABLE agent_run_ledger (
  run_id TEXT PRIMARY KEY, user_node_id TEXT, assistant_node_id TEXT NOT NULL UNIQUE, workspace_id TEXT,
  repo_path TEXT, worktree_path TEXT, branch_name TEXT, parent_commit TEXT, pid INTEGER, agent_type TEXT,
  status TEXT NOT NULL, phase TEXT NOT NULL, last_seq INTEGER NOT NULL DEFAULT 0, started_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL, terminal_status TEXT, finalize_attempt_count INTEGER NOT NULL DEFAULT 0,
  cleanup_attempt_count INTEGER NOT NULL DEFAULT 0, server_start_persisted INTEGER NOT NULL DEFAULT 0,
  server_final_persisted INTEGER NOT NULL DEFAULT 0, commit_sha TEXT, failure_reason TEXT,
  needs_user_action_reason TEXT, cleanup_completed INTEGER NOT NULL DEFAULT 0);
CREATE TABLE thread_sessions (
  id TEXT PRIMARY KEY, workspace_id TEXT NOT NULL, title TEXT, status TEXT NOT NULL DEFAULT 'active',
  base_commit_sha TEXT, first_message_id TEXT, source TEXT NOT NULL DEFAULT 'user', created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL, deleted_at TEXT, local_updated_at INTEGER NOT NULL, server_ack_at TEXT,
  server_version TEXT);
CREATE TABLE local_sync_events (
  id TEXT PRIMARY KEY, workspace_id TEXT, entity_type TEXT NOT NULL, entity_id TEXT NOT NULL,
  event_type TEXT NOT NULL, payload_json TEXT NOT NULL, idempotency_key TEXT NOT NULL UNIQUE,
  status TEXT NOT NULL, attempt_count INTEGER NOT NULL DEFAULT 0, next_attempt_at INTEGER, last_error TEXT,
  created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
CREATE TABLE local_authoritative_nodes (
  node_id TEXT PRIMARY KEY, workspace_id TEXT NOT NULL, payload TEXT NOT NULL,
  sync_status TEXT NOT NULL DEFAULT 'local_only', finalized_at INTEGER NOT NULL, server_ack_at INTEGER,
  retry_attempt INTEGER NOT NULL DEFAULT 0, next_retry_at INTEGER, last_upload_error TEXT);

INSERT INTO local_workspaces (id, name, folder_path, repo_path, created_at, updated_at, local_updated_at) VALUES
  ('w-repo', 'Repo', NULL, '@REPO@/', '1', '2', 3),
  ('w-plain', 'Plain', '@PLAIN@', NULL, '1', '2', 3),
  ('w-none', 'None', NULL, NULL, '1', '2', 3);
INSERT INTO local_workspaces (id, name, repo_path, created_at, updated_at, deleted_at, local_updated_at) VALUES
  ('w-deleted', 'Deleted', '@REPO@/', '1', '2', '9', 3);

INSERT INTO agent_run_ledger (run_id, assistant_node_id, status, phase, started_at, updated_at, commit_sha) VALUES
  ('r1', 'a1', 'completed', 'terminal', 1, 2, 'abc'), ('r2', 'a2', 'running', 'running', 1, 2, NULL);

INSERT INTO local_nodes (id, workspace_id, role, payload_json, git_commit_sha, created_at, updated_at, local_updated_at) VALUES
  ('column', 'w', 'assistant', '{"git_commit_sha":"from-payload"}', 'from-column', 'c', 'u', 1),
  ('snake', 'w', 'assistant', '{"git_commit_sha":"snake","gitCommitSha":"camel"}', NULL, 'c', 'u', 1),
  ('camel', 'w', 'assistant', '{"gitCommitSha":"camel"}', NULL, 'c', 'u', 1),
  ('broken', 'w', 'assistant', '{"gitCommitSha":"x"', NULL, 'c', 'u', 1),
  ('kept', 'w', 'user', '{"content":"newer"}', NULL, 'c', 'u', 1);

INSERT INTO local_sync_events (id, entity_type, entity_id, event_type, payload_json, idempotency_key, status,
                               attempt_count, next_attempt_at, created_at, updated_at) VALUES
  ('e1', 'node', 'n', 'node.upsert', '{}', 'k1', 'in_flight', 3, 77, 1, 2),
  ('e2', 'node', 'n', 'node.upsert', '{}', 'k2', 'synced', 1, 5, 1, 2);

INSERT INTO local_authoritative_nodes (node_id, workspace_id, payload, finalized_at, server_ack_at) VALUES
  ('legacy-full', 'w', '{"parentId":"p","controlledByNodeId":"boss","role":"user","content":"hi","status":"completed",
    "thread_id":"t","execution_data":{"meta":{"controlled_by":"other"}},"promptTokens":1,"completionTokens":2,
    "totalTokens":3,"base_commit_sha":"b","output_commit_sha":"o","base_selected_from_node_id":"s",
    "git_branch_name":"g","createdAt":"C","updatedAt":"U"}', 100, 200),
  ('legacy-bare', 'w', '{"execution_data":{"meta":{"controlledBy":"meta-boss"}}}', 86400, NULL),
  ('legacy-broken', 'w', 'not json', 5, NULL),
  ('kept', 'w', '{"content":"older"}', 5, NULL);
)sql";

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

class StoreMigration : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp / "data");
    build(kOldFile);
  }
  // Writes an old file from SQL text.
  void build(const std::string& old_sql) {
    std::string sql = replace_all(old_sql, "@REPO@", (tmp / "repo").string());
    sql = replace_all(sql, "@PLAIN@", (tmp / "plain").string());
    auto built = test_support::run_command({"sqlite3", db_file().string()}, sql);
    ASSERT_EQ(built.exit_code, 0) << built.err;
  }
  fs::path db_file() const { return tmp / "data" / "telemetry.db"; }
  // One query's rows as the sqlite3 program prints them ("|" between columns, NULL as "-").
  std::string query(const std::string& sql) const {
    auto result = test_support::run_command({"sqlite3", "-nullvalue", "-", db_file().string(), sql});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return result.out;
  }

  test_support::TempDir tmp;
};

TEST_F(StoreMigration, OldFileIsBroughtUpToDateAndASecondOpeningChangesNothing) {
  {
    auto store = db::Store::open(tmp / "data");
    ASSERT_TRUE(store) << store.error();
  }
  const std::string repo = (tmp / "repo").string();
  const std::string plain = (tmp / "plain").string();

  // Added columns with their defaults (the folders are checked by the set-up's re-check, not here).
  EXPECT_EQ(query("SELECT id, local_repo_path, repo_path, folder_path, connection_status, sync_status, name_dirty, "
                  "metadata_dirty, cloud_backup_enabled, updated_at, local_updated_at FROM local_workspaces ORDER BY id"),
            "w-deleted|-|" + repo + "/|-|remote_unconnected|local_only|0|0|0|2|3\n"
            "w-none|-|-|-|remote_unconnected|local_only|0|0|0|2|3\n"
            "w-plain|-|-|" + plain + "|remote_unconnected|local_only|0|0|0|2|3\n"
            "w-repo|-|" + repo + "/|-|remote_unconnected|local_only|0|0|0|2|3\n");
  EXPECT_EQ(query("PRAGMA user_version"), std::to_string(db::schema::schema_version()) + "\n");

  // Back-fills: the legacy column wins over payload keys, snake_case over camelCase; a malformed
  // payload is skipped without stopping the others.
  EXPECT_EQ(query("SELECT run_id, output_commit_sha, login_profile_id FROM agent_run_ledger ORDER BY run_id"),
            "r1|abc|-\nr2|-|-\n");
  EXPECT_EQ(query("SELECT id, output_commit_sha FROM local_nodes WHERE id IN ('column','snake','camel','broken') "
                  "ORDER BY id"),
            "broken|-\ncamel|camel\ncolumn|from-column\nsnake|snake\n");

  // Legacy copy by its mapping; an id already present keeps its row; a malformed payload is skipped.
  EXPECT_EQ(query("SELECT id, workspace_id, parent_id, controlled_by_node_id, role, content, status, thread_id, "
                  "execution_data_json, prompt_tokens, completion_tokens, total_tokens, base_commit_sha, "
                  "output_commit_sha, base_selected_from_node_id, git_branch_name, created_at, updated_at, "
                  "deleted_at, local_updated_at, server_ack_at, server_version FROM local_nodes "
                  "WHERE id LIKE 'legacy-%' OR id = 'kept' ORDER BY id"),
            "kept|w|-|-|user||-|-|-|-|-|-|-|-|-|-|c|u|-|1|-|-\n"
            "legacy-bare|w|-|meta-boss|assistant||-|-|{\"meta\":{\"controlledBy\":\"meta-boss\"}}|-|-|-|-|-|-|-|"
            "1970-01-02 00:00:00|1970-01-02 00:00:00|-|86400|-|-\n"
            "legacy-full|w|p|boss|user|hi|completed|t|{\"meta\":{\"controlled_by\":\"other\"}}|1|2|3|b|o|s|g|C|U|-|100|200|-\n");
  EXPECT_EQ(query("SELECT payload_json = (SELECT payload FROM local_authoritative_nodes WHERE node_id = 'legacy-full') "
                  "FROM local_nodes WHERE id = 'legacy-full'"),
            "1\n");
  EXPECT_EQ(query("SELECT count(*) FROM local_authoritative_nodes"), "4\n");

  // Interrupted pushes are pending again with their counts and due times.
  EXPECT_EQ(query("SELECT id, status, attempt_count, next_attempt_at, user_id, cloud_account_id FROM local_sync_events "
                  "ORDER BY id"),
            "e1|pending|3|77|-|-\ne2|synced|1|5|-|-\n");
  EXPECT_EQ(query("SELECT parent_thread_id, anchor_node_id FROM thread_sessions"), "");
  EXPECT_EQ(query("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name IN ('idx_local_nodes_thread', "
                  "'idx_local_workspaces_user_status', 'idx_agent_run_ledger_login_profile', "
                  "'idx_local_sync_events_due_user', 'idx_thread_sessions_parent', 'idx_local_nodes_controlled_by')"),
            "6\n");

  const std::string after_first = query(".dump");
  {
    auto store = db::Store::open(tmp / "data");
    ASSERT_TRUE(store) << store.error();
  }
  EXPECT_EQ(query(".dump"), after_first);

  // The steps ran once: a legacy row written after them is not copied by a later opening.
  query("INSERT INTO local_authoritative_nodes (node_id, workspace_id, payload, finalized_at) "
        "VALUES ('legacy-late', 'w', '{}', 1)");
  ASSERT_TRUE(db::Store::open(tmp / "data"));
  EXPECT_EQ(query("SELECT count(*) FROM local_nodes WHERE id = 'legacy-late'"), "0\n");
}

TEST(StoreMigrationStep, AFailingStepFailsTheOpeningWithItsTextAndKeepsTheStepsBefore) {
  test_support::TempDir tmp;
  const fs::path file = tmp / "telemetry.db";
  // A legacy node table without finalized_at: the copy of legacy nodes (the fifth step) cannot run.
  auto built = test_support::run_command(
      {"sqlite3", file.string()},
      "CREATE TABLE local_authoritative_nodes (node_id TEXT PRIMARY KEY, workspace_id TEXT NOT NULL, "
      "payload TEXT NOT NULL, sync_status TEXT, next_retry_at INTEGER);");
  ASSERT_EQ(built.exit_code, 0) << built.err;
  auto version = [&] { return test_support::run_command({"sqlite3", file.string(), "PRAGMA user_version"}).out; };

  auto refused = db::Store::open(tmp.path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "no such column: finalized_at");
  EXPECT_EQ(version(), "4\n");
  EXPECT_EQ(test_support::run_command({"sqlite3", file.string(), "SELECT count(*) FROM pragma_table_info('local_workspaces') "
                                                                  "WHERE name = 'cloud_account_id'"}).out,
            "1\n");

  // Once the file is repaired, the next opening runs the remaining steps only.
  ASSERT_EQ(test_support::run_command({"sqlite3", file.string(),
                                       "ALTER TABLE local_authoritative_nodes ADD COLUMN finalized_at INTEGER; "
                                       "ALTER TABLE local_authoritative_nodes ADD COLUMN server_ack_at INTEGER"})
                .exit_code,
            0);
  auto opened = db::Store::open(tmp.path());
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(version(), std::to_string(db::schema::schema_version()) + "\n");
}

TEST(StoreOpening, SeveralOpenersOfOneFreshFolderAllSucceed) {
  for (int round = 0; round < 5; ++round) {
    test_support::TempDir tmp;
    constexpr int kOpeners = 8;
    std::vector<std::string> errors(kOpeners);
    std::vector<std::thread> openers;
    for (int i = 0; i < kOpeners; ++i)
      openers.emplace_back([&, i] {
        auto store = db::Store::open(tmp / "data");
        if (!store) errors[i] = store.error();
      });
    for (auto& t : openers) t.join();
    for (int i = 0; i < kOpeners; ++i) EXPECT_EQ(errors[i], "") << "opener " << i << " in round " << round;
    EXPECT_EQ(test_support::run_command({"sqlite3", (tmp / "data" / "telemetry.db").string(),
                                         "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'; "
                                         "PRAGMA user_version"})
                  .out,
              "26\n" + std::to_string(db::schema::schema_version()) + "\n");
  }
}

TEST(StoreOpening, WaitsForAnotherOpenersWriteLockOnAFileNotYetInWriteAheadLogMode) {
  // Another process holds the write lock of a file still in rollback mode, as a second opener does
  // while it switches the file over. SQLite fails the switch at once rather than waiting for the
  // lock; the opening must wait instead.
  test_support::TempDir tmp;
  fs::create_directories(tmp / "data");
  auto other = db::sqlite::Connection::open(tmp / "data" / "telemetry.db");
  ASSERT_TRUE(other) << other.error();
  ASSERT_TRUE(db::configure_connection(*other));  // its COMMIT waits out the opener's read lock
  ASSERT_TRUE(other->exec("BEGIN IMMEDIATE; CREATE TABLE other_opener (id INTEGER)"));
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto committed = other->exec("COMMIT");
    EXPECT_TRUE(committed) << committed.error();
  });
  auto store = db::Store::open(tmp / "data");
  releaser.join();
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ(test_support::run_command({"sqlite3", (tmp / "data" / "telemetry.db").string(), "PRAGMA journal_mode"}).out,
            "wal\n");
}

}  // namespace

namespace {

// What the sqlite3 program prints for text run on file ("|" between columns, NULL as "-").
std::string sqlite3_output(const fs::path& file, const std::string& text) {
  auto result = test_support::run_command({"sqlite3", "-nullvalue", "-", file.string(), text});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  return result.out;
}

// Workspaces an earlier version filed under a cloud user id without an account move to the local
// user once, when the file first opens with this version; one created later under another user id
// stays that user's.
TEST(StoreMigrationStep, LegacyCloudOwnedWorkspacesAreRehomedOnceAndLogged) {
  test_support::TempDir tmp;
  ASSERT_TRUE(db::Store::open(tmp.path()));
  const fs::path file = tmp / "telemetry.db";
  auto sql = [&](const std::string& text) { return sqlite3_output(file, text); };
  // The file as the version before the re-home step (the seventh) left it.
  sql(R"sql(PRAGMA user_version = 6;
INSERT INTO local_workspaces (id, user_id, name, sync_status, cloud_account_id, created_at, updated_at, local_updated_at)
VALUES ('legacy', 'cloud-1', 'W', 'local_only', NULL, 't', 't', 1),
       ('legacy-synced', 'cloud-2', 'W', 'synced', NULL, 't', 't', 1),
       ('has-account', 'cloud-3', 'W', 'local_only', 'acct', 't', 't', 1),
       ('orphan', NULL, 'W', 'local_only', NULL, 't', 't', 1);
INSERT INTO local_sync_events (id, workspace_id, user_id, entity_type, entity_id, event_type, payload_json,
                               idempotency_key, status, created_at, updated_at)
VALUES ('e1', 'legacy', 'cloud-1', 'node', 'n', 'x', '{}', 'k1', 'pending', 1, 1),
       ('e2', 'legacy', 'cloud-1', 'node', 'n', 'x', '{}', 'k2', 'synced', 1, 1);)sql");

  std::vector<std::string> lines;
  db::StoreOptions options;
  options.log = [&](std::string_view line) { lines.emplace_back(line); };
  ASSERT_TRUE(db::Store::open(tmp.path(), options));
  const std::string me = sql("SELECT value FROM local_app_kv WHERE key = 'local_user_id'");
  ASSERT_FALSE(me.empty());
  const std::string local = me.substr(0, me.size() - 1);
  EXPECT_EQ(sql("SELECT id, user_id, cloud_account_id, cloud_backup_enabled, sync_status FROM local_workspaces ORDER BY id"),
            "has-account|cloud-3|acct|0|local_only\n"
            "legacy|" + local + "|cloud-1|1|sync_pending\n"
            "legacy-synced|" + local + "|cloud-2|1|synced\n"
            "orphan|-|-|0|local_only\n");
  EXPECT_EQ(sql("SELECT id, user_id, cloud_account_id FROM local_sync_events ORDER BY id"),
            "e1|" + local + "|cloud-1\ne2|cloud-1|-\n");
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[DB] Re-homed legacy workspace legacy onto the local user, backed up to cloud account cloud-1",
                       "[DB] Re-homed legacy workspace legacy-synced onto the local user, backed up to cloud account "
                       "cloud-2"}));

  // Later openings leave a workspace of another user id alone.
  sql("INSERT INTO local_workspaces (id, user_id, name, created_at, updated_at, local_updated_at) "
      "VALUES ('late', 'someone', 'W', 't', 't', 1)");
  lines.clear();
  ASSERT_TRUE(db::Store::open(tmp.path(), options));
  EXPECT_EQ(sql("SELECT user_id, cloud_account_id FROM local_workspaces WHERE id = 'late'"), "someone|-\n");
  EXPECT_TRUE(lines.empty());
}

}  // namespace

namespace {

// The journal's indexes: a new file has both, and so does a file from before the (run_id, seq)
// index was dropped and one that lost it to that drop; the rows stay and a sequence number is still
// taken once.
TEST(JournalIndexes, NewAndMigratedFilesHaveTheRunSequenceIndex) {
  const std::string kIndexes =
      "idx_agent_run_events_assistant\nidx_agent_run_events_run_seq\nsqlite_autoindex_agent_run_events_1\n";
  struct Case {
    const char* name;
    const char* old_state;  // applied to a new file, before it is opened again; empty: a new file
  } cases[] = {
      {"new file", ""},
      {"from before the drop",
       "PRAGMA user_version = 8; CREATE INDEX IF NOT EXISTS idx_agent_run_events_run_seq ON agent_run_events(run_id, seq);"},
      {"dropped", "PRAGMA user_version = 9; DROP INDEX IF EXISTS idx_agent_run_events_run_seq;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir tmp;
    ASSERT_TRUE(db::Store::open(tmp.path()));
    const fs::path file = tmp / "telemetry.db";
    auto sql = [&](const std::string& text) { return sqlite3_output(file, text); };
    sql(std::string(c.old_state) +
        "INSERT INTO agent_run_events (run_id, assistant_node_id, seq, event_type, payload, timestamp) "
        "VALUES ('r', 'n', 1, 'message_delta', '{}', 1), ('r', 'n', 2, 'message_delta', '{}', 2);");

    ASSERT_TRUE(db::Store::open(tmp.path()));
    EXPECT_EQ(sql("SELECT name FROM sqlite_master WHERE tbl_name = 'agent_run_events' AND type = 'index' ORDER BY name"),
              kIndexes);
    EXPECT_EQ(sql("SELECT sql FROM sqlite_master WHERE name = 'idx_agent_run_events_run_seq'"),
              "CREATE INDEX idx_agent_run_events_run_seq ON agent_run_events(run_id, seq)\n");
    EXPECT_EQ(sql("SELECT run_id, seq FROM agent_run_events ORDER BY seq"), "r|1\nr|2\n");
    EXPECT_EQ(sql("PRAGMA user_version"), std::to_string(db::schema::schema_version()) + "\n");
    auto again = test_support::run_command(
        {"sqlite3", file.string(),
         "INSERT INTO agent_run_events (run_id, assistant_node_id, seq, event_type, payload, timestamp) "
         "VALUES ('r', 'n', 2, 'x', '{}', 3)"});
    EXPECT_NE(again.exit_code, 0);
  }
}

}  // namespace
