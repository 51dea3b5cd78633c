// A real store in a temporary directory on a hand-set clock. Scenario rows are written, and
// results read back, with the sqlite3 program, as another process sees the file.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/clock.h"
#include "db/telemetry_db.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace reconcile_test {

class StoreFixture : public ::testing::Test {
 public:
  static constexpr int64_t kNow = 1'700'000'000;  // Unix seconds of the clock

  void SetUp() override {
    auto opened = db::TelemetryDb::open(dir.path(), clock);
    ASSERT_TRUE(opened) << opened.error();
    db = *opened;
  }

  // Runs SQL through the sqlite3 program; fails the test on an error.
  void seed(const std::string& sql) {
    auto result = test_support::run_command({"sqlite3", db_file()}, sql);
    ASSERT_EQ(result.exit_code, 0) << result.err << "\n" << sql;
  }

  // Rows as the sqlite3 program prints them: "|" between columns, NULL as "-", one line each.
  std::string query(const std::string& sql) {
    auto result = test_support::run_command({"sqlite3", "-nullvalue", "-", db_file(), sql});
    EXPECT_EQ(result.exit_code, 0) << result.err << "\n" << sql;
    return result.out;
  }

  std::string db_file() const { return (dir.path() / "telemetry.db").string(); }

  test_support::TempDir dir;
  std::shared_ptr<common::ManualClock> clock = std::make_shared<common::ManualClock>(kNow * 1000);
  std::shared_ptr<db::TelemetryDb> db;
};

// A ledger row with the given values; everything else takes the column defaults.
inline std::string ledger_insert(const std::string& columns, const std::string& values) {
  return "INSERT INTO agent_run_ledger (started_at, updated_at, " + columns + ") VALUES (100, 200, " + values + ");\n";
}

}  // namespace reconcile_test
