// The run-ledger tests' store (the shared fixture) on a clock with milliseconds, plus the ledger
// records and rows they seed and read back.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/json.h"
#include "db/ledger/ledger.h"
#include "support/store_fixture.h"

namespace ledger_test {

class LedgerFixture : public test_support::StoreFixture {
 protected:
  // The odd 123 ms make a time kept in milliseconds differ visibly from one cut to seconds.
  static constexpr int64_t kStartMillis = 1'700'000'000'123;  // 2023-11-14T22:13:20.123Z
  // Integer division drops the 123 ms and gives 1,700,000,000, the form in which ledger and
  // journal times are compared.
  static constexpr int64_t kStart = kStartMillis / 1000;

  void SetUp() override {
    StoreFixture::SetUp();
    clock->set_unix_millis(kStartMillis);
  }

  // A nullopt is stored as SQL NULL, which is not the same as the default "{}". Setting deleted
  // fills deleted_at and leaves the row in place.
  void add_node(const std::string& id, const std::optional<std::string>& payload_json,
                const std::optional<std::string>& execution_data_json = "{}", bool deleted = false) {
    exec("INSERT INTO local_nodes (id, workspace_id, role, payload_json, execution_data_json, created_at, "
         "updated_at, deleted_at, local_updated_at) VALUES (?1, 'ws', 'assistant', ?2, ?3, 't0', 't0', ?4, 1)",
         id, payload_json, execution_data_json, deleted ? std::optional<std::string>("t1") : std::nullopt);
  }

  // The user node id follows from the node id, so "n1" gives "user-n1", which tests expect in the
  // row.
  static db::AgentRunLedgerUpsert record(const std::string& run_id, const std::string& node_id,
                                         db::RunStatus status = db::RunStatus::accepted,
                                         db::RunPhase phase = db::RunPhase::accepted) {
    db::AgentRunLedgerUpsert r;
    r.run_id = run_id;
    r.assistant_node_id = node_id;
    r.user_node_id = "user-" + node_id;
    r.workspace_id = "ws";
    r.repo_path = "/repo";
    r.agent_type = "codex";
    r.status = status;
    r.phase = phase;
    return r;
  }

  // Tests compare the journalled payload with this text exactly, so both sides must be built here.
  static std::string admission_payload(const std::string& run_id, const std::string& node_id) {
    return common::to_compact(common::Json{
        {"nodeId", node_id}, {"phase", "accepted"}, {"run_id", run_id}, {"status", "accepted"}, {"type", "agent:lifecycle"}});
  }

  void admit(const std::string& run_id, const std::string& node_id) {
    // The assertion leaves only this helper, so after a failure the calling test carries on. A
    // repeat of an admitted run also passes, as it is a successful answer.
    auto admitted = write(db::ledger::admit_agent_run, record(run_id, node_id), admission_payload(run_id, node_id));
    ASSERT_TRUE(admitted) << admitted.error();
  }

  // The node's ledger row in the page's form (null when it has none).
  common::OrderedJson row_json(const std::string& node_id) {
    auto row = read(db::ledger::get_agent_run_ledger_by_assistant, node_id);
    EXPECT_TRUE(row) << row.error();
    // The result wraps an optional row, hence the double dereference. A failed read is recorded
    // above and then also gives null.
    return row && *row ? db::to_json(**row) : common::OrderedJson(nullptr);
  }
};

// True when every key of `expected` has the same value in `actual`.
inline ::testing::AssertionResult has_fields(const common::OrderedJson& actual, const common::OrderedJson& expected) {
  for (const auto& [key, value] : expected.items()) {
    // The key is checked first because indexing a const JSON object by a missing key is undefined.
    // Extra keys in actual are ignored, and the first mismatch ends the comparison.
    if (!actual.contains(key) || actual[key] != value)
      return ::testing::AssertionFailure() << key << ": expected " << value.dump() << ", got "
                                           << (actual.contains(key) ? actual[key].dump() : "<missing>");
  }
  return ::testing::AssertionSuccess();
}

}  // namespace ledger_test
