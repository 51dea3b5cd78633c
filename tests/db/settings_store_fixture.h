// A real store in a temporary directory with a hand-moved clock, plus small SQL helpers for
// seeding rows and reading them back in the settings family's tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "common/clock.h"
#include "db/telemetry_db.h"
#include "support/temp_dir.h"

namespace settings_test {

class StoreFixture : public ::testing::Test {
 public:
  static constexpr int64_t kStart = 1'700'000'000;  // Unix seconds the clock starts at

  void SetUp() override { reopen(); }

  // Opens (or reopens) the store file in the same directory.
  void reopen() {
    db.reset();
    auto opened = db::TelemetryDb::open(dir.path(), clock);
    ASSERT_TRUE(opened) << opened.error();
    db = *opened;
  }

  void set_now(int64_t unix_seconds) { clock->set_unix_seconds(unix_seconds); }

  void exec(const std::string& sql) {
    auto status = db->with_connection([&](db::sqlite::Connection& conn) { return conn.exec(sql); });
    ASSERT_TRUE(status) << status.error() << "\n" << sql;
  }

  // The first column of the first row as text (nullopt for NULL or no row).
  std::optional<std::string> text(const std::string& sql) {
    auto r = db->with_connection([&](db::sqlite::Connection& conn) -> Result<std::optional<std::string>> {
      auto stmt = TRY(conn.prepare(sql));
      if (!TRY(stmt.step())) return std::optional<std::string>();
      return stmt.optional_text(0);
    });
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::nullopt;
  }

  int64_t integer(const std::string& sql) {
    auto r = db->with_connection([&](db::sqlite::Connection& conn) -> Result<int64_t> {
      auto stmt = TRY(conn.prepare(sql));
      if (!TRY(stmt.step())) return fail("no row: " + sql);
      return stmt.int64(0);
    });
    EXPECT_TRUE(r) << r.error();
    return r ? *r : -1;
  }

  // A live graph node of a workspace (the owner of working memory, the target of stage stamps).
  void add_node(const std::string& id, const std::string& workspace_id, const std::string& payload_json = "{}") {
    exec("INSERT INTO local_nodes (id, workspace_id, role, payload_json, execution_data_json, created_at, updated_at, "
         "local_updated_at) VALUES ('" + id + "', '" + workspace_id + "', 'assistant', '" + payload_json +
         "', '{}', 't0', 't0', 1)");
  }

  // A run-ledger row; a live run by default.
  void add_run(const std::string& run_id, const std::string& assistant_node_id,
               const std::optional<std::string>& login_profile_id, const std::string& status = "running",
               int64_t updated_at = 1, int cleanup_completed = 0) {
    exec("INSERT INTO agent_run_ledger (run_id, assistant_node_id, status, phase, started_at, updated_at, "
         "cleanup_completed, login_profile_id) VALUES ('" + run_id + "', '" + assistant_node_id + "', '" + status +
         "', 'agent', 1, " + std::to_string(updated_at) + ", " + std::to_string(cleanup_completed) + ", " +
         (login_profile_id ? "'" + *login_profile_id + "'" : std::string("NULL")) + ")");
  }

  test_support::TempDir dir;
  std::shared_ptr<common::ManualClock> clock = std::make_shared<common::ManualClock>(kStart * 1000);
  std::shared_ptr<db::TelemetryDb> db;
};

}  // namespace settings_test
