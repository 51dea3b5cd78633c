// A real store in a temporary directory with a manual clock, plus small SQL helpers for seeding
// rows and reading columns back.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "common/clock.h"
#include "db/telemetry_db.h"
#include "support/temp_dir.h"

namespace nodes_test {

class StoreFixture : public ::testing::Test {
 protected:
  static constexpr int64_t kStartSeconds = 1'700'000'000;

  void SetUp() override {
    clock = std::make_shared<common::ManualClock>(kStartSeconds * 1000);
    auto opened = db::TelemetryDb::open(dir.path(), clock);
    ASSERT_TRUE(opened) << opened.error();
    store = *opened;
  }

  // Runs SQL statements (fixtures); fails the test on error.
  void exec(const std::string& sql) {
    auto status = store->with_connection([&](db::sqlite::Connection& conn) { return conn.exec(sql); });
    ASSERT_TRUE(status) << status.error() << "\n" << sql;
  }

  // The first column of the first row as text ("NULL" for NULL, "<none>" without a row).
  std::string scalar(const std::string& sql) {
    auto value = store->with_connection([&](db::sqlite::Connection& conn) -> Result<std::string> {
      auto stmt = TRY(conn.prepare(sql));
      if (!TRY(stmt.step())) return std::string("<none>");
      return stmt.is_null(0) ? std::string("NULL") : stmt.text(0);
    });
    EXPECT_TRUE(value) << value.error();
    return value.value_or("<error>");
  }

  void add_thread(const std::string& id, const std::string& workspace, const std::string& title_sql = "NULL") {
    exec("INSERT INTO thread_sessions (id, workspace_id, title, created_at, updated_at, local_updated_at) VALUES ('" +
         id + "', '" + workspace + "', " + title_sql + ", 't0', 't0', 1)");
  }

  void upsert(const std::string& node, const std::string& payload, const std::string& workspace = "w1") {
    auto status = store->upsert_local_node(node, workspace, payload);
    ASSERT_TRUE(status) << status.error();
  }

  test_support::TempDir dir;
  std::shared_ptr<common::ManualClock> clock;
  std::shared_ptr<db::TelemetryDb> store;
};

}  // namespace nodes_test
