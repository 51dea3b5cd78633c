// The run event tests' application: a real store in a temporary directory, the run registry, a
// clock the test moves and a sink that records every event sent to the page.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agents/agent_state.h"
#include "app/app_handle.h"
#include "common/clock.h"
#include "common/json.h"
#include "db/journal/journal.h"
#include "db/ledger/ledger.h"
#include "db/store.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace run_events_test {

using common::Json;

// Gives run event tests one place to set up a run and look at its three traces: the journal, the
// node's stored execution data and the events sent out. SetUp opens the store, hands it to the app
// and installs the sink before it fetches the registry. A test then calls admit for a run, drives
// the code under test, and compares what the readers return.
struct SentEvent {
  std::string name;
  Json payload;
};

class RunEventsFixture : public ::testing::Test {
 protected:
  static constexpr int64_t kStartMillis = 1'700'000'000'000;  // 2023-11-14T22:13:20.000Z

  void SetUp() override {
    db::StoreOptions options;
    // The store and the app share this clock, so moving it once moves time for both.
    options.clock = clock;
    store = db::Store::open(dir.path() / "data", std::move(options)).value();
    app.manage(store);
    app.set_event_sink([this](std::string_view name, const Json& payload) {
      // The sink and sent_events take the same mutex, so an event may arrive on another thread
      // while the test reads.
      std::lock_guard lock(sent_mutex);
      sent.push_back({std::string(name), payload});
    });
    registry = app.try_state<agents::AgentState>();
  }

  // Admits a run for the node (ledger row, journal event 1) and gives the node a graph row.
  void admit(const std::string& run_id, const std::string& node_id) {
    db::AgentRunLedgerUpsert record;
    record.run_id = run_id;
    record.assistant_node_id = node_id;
    record.repo_path = "/repo";
    record.agent_type = "codex";
    // The node row and the admission go through one write callback; a failed TRY leaves it early,
    // and the error surfaces in the assertion below.
    auto admitted = store->write([&](db::Tx& tx) -> Result<db::AgentRunAdmission> {
      auto insert = TRY(tx.conn().prepare(
          "INSERT INTO local_nodes (id, workspace_id, role, payload_json, execution_data_json, created_at, "
          "updated_at, local_updated_at) VALUES (?1, 'ws', 'assistant', '{}', '{}', 't0', 't0', 1)"));
      TRY(insert.bind_all(node_id));
      TRY(insert.run());
      return db::ledger::admit_agent_run(tx, record, R"({"type":"agent:lifecycle"})");
    });
    // A fatal assertion here leaves only admit, not the calling test, which runs on unless it
    // checks for the failure.
    ASSERT_TRUE(admitted) << admitted.error();
  }

  std::vector<db::AgentRunJournalEvent> journal(const std::string& run_id) {
    // Reading after 0 includes event 1, the admission itself, so expected counts must allow for
    // it.
    return store->read([&](db::ReadTx& tx) { return db::journal::list_agent_run_events_after(tx, run_id, 0); })
        .value();
  }

  // The node's execution_data_json as stored.
  Json node_execution_data(const std::string& node_id) {
    // The lambda returns an owned string, so the text outlives the statement and the read.
    auto text = store->read([&](db::ReadTx& tx) -> Result<std::string> {
      auto stmt = TRY(tx.conn().prepare("SELECT execution_data_json FROM local_nodes WHERE id = ?1"));
      TRY(stmt.bind_all(node_id));
      TRY(stmt.step());
      return stmt.text(0);
    });
    return common::parse_json(text.value()).value();
  }

  std::vector<SentEvent> sent_events() {
    std::lock_guard lock(sent_mutex);
    // Returns a copy made under the lock; later events do not show up in it.
    return sent;
  }

  // Declared before app, whose initializer uses both dir and clock; members are built in this
  // order and destroyed in reverse, so the directory object goes last.
  test_support::TempDir dir;
  std::shared_ptr<common::ManualClock> clock = std::make_shared<common::ManualClock>(kStartMillis);
  app::AppHandle app = test_support::make_test_app(dir.path() / "app", clock);
  std::shared_ptr<db::Store> store;
  std::shared_ptr<agents::AgentState> registry;
  std::mutex sent_mutex;
  std::vector<SentEvent> sent;
};

}  // namespace run_events_test
