// A real store in a temporary directory with a hand-moved clock, for the run-ledger tests: seeding
// nodes and rows with bound SQL, reading single values back.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "common/clock.h"
#include "common/json.h"
#include "db/telemetry_db.h"
#include "support/temp_dir.h"

namespace ledger_test {

class LedgerFixture : public ::testing::Test {
 protected:
  static constexpr int64_t kStartMillis = 1'700'000'000'123;  // 2023-11-14T22:13:20.123Z
  static constexpr int64_t kStart = kStartMillis / 1000;

  void SetUp() override {
    auto opened = db::TelemetryDb::open(dir.path(), clock);
    ASSERT_TRUE(opened) << opened.error();
    db = *opened;
  }

  // Runs SQL with text parameters bound in order (std::nullopt binds NULL).
  template <class... Args>
  void exec(const std::string& sql, const Args&... args) {
    auto status = db->with_connection([&](db::sqlite::Connection& conn) -> Status {
      auto stmt = TRY(conn.prepare(sql));
      TRY(stmt.bind_all(args...));
      TRY(stmt.run());
      return {};
    });
    ASSERT_TRUE(status) << status.error() << "\n" << sql;
  }

  // The first column of the first row; nullopt for NULL or no row.
  template <class... Args>
  std::optional<std::string> text(const std::string& sql, const Args&... args) {
    auto r = db->with_connection([&](db::sqlite::Connection& conn) -> Result<std::optional<std::string>> {
      auto stmt = TRY(conn.prepare(sql));
      TRY(stmt.bind_all(args...));
      if (!TRY(stmt.step())) return std::optional<std::string>();
      return stmt.optional_text(0);
    });
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::nullopt;
  }

  int64_t count(const std::string& table) { return std::stoll(text("SELECT COUNT(*) FROM " + table).value_or("-1")); }

  void add_node(const std::string& id, const std::optional<std::string>& payload_json,
                const std::optional<std::string>& execution_data_json = "{}", bool deleted = false) {
    exec("INSERT INTO local_nodes (id, workspace_id, role, payload_json, execution_data_json, created_at, "
         "updated_at, deleted_at, local_updated_at) VALUES (?1, 'ws', 'assistant', ?2, ?3, 't0', 't0', ?4, 1)",
         id, payload_json, execution_data_json, deleted ? std::optional<std::string>("t1") : std::nullopt);
  }

  static db::AgentRunLedgerUpsert record(const std::string& run_id, const std::string& node_id,
                                         const std::string& status = "accepted") {
    db::AgentRunLedgerUpsert r;
    r.run_id = run_id;
    r.assistant_node_id = node_id;
    r.user_node_id = "user-" + node_id;
    r.workspace_id = "ws";
    r.repo_path = "/repo";
    r.agent_type = "codex";
    r.status = status;
    r.phase = status;
    return r;
  }

  static std::string admission_payload(const std::string& run_id, const std::string& node_id) {
    return common::to_compact(common::Json{
        {"nodeId", node_id}, {"phase", "accepted"}, {"run_id", run_id}, {"status", "accepted"}, {"type", "agent:lifecycle"}});
  }

  void admit(const std::string& run_id, const std::string& node_id) {
    auto admitted = db->admit_agent_run(record(run_id, node_id), admission_payload(run_id, node_id));
    ASSERT_TRUE(admitted) << admitted.error();
  }

  // The node's ledger row in the page's form (null when it has none).
  common::OrderedJson row_json(const std::string& node_id) {
    auto row = db->get_agent_run_ledger_by_assistant(node_id);
    EXPECT_TRUE(row) << row.error();
    return row && *row ? db::to_ordered_json(**row) : common::OrderedJson(nullptr);
  }

  test_support::TempDir dir;
  std::shared_ptr<common::ManualClock> clock = std::make_shared<common::ManualClock>(kStartMillis);
  std::shared_ptr<db::TelemetryDb> db;
};

// True when every key of `expected` has the same value in `actual`.
inline ::testing::AssertionResult has_fields(const common::OrderedJson& actual, const common::OrderedJson& expected) {
  for (const auto& [key, value] : expected.items()) {
    if (!actual.contains(key) || actual[key] != value)
      return ::testing::AssertionFailure() << key << ": expected " << value.dump() << ", got "
                                           << (actual.contains(key) ? actual[key].dump() : "<missing>");
  }
  return ::testing::AssertionSuccess();
}

}  // namespace ledger_test
