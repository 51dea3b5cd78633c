// The run-control tests' world: the run-start world plus a live workspace of no particular owner,
// assistant nodes in it (with their control edges), and live runs of sh adapters.
#pragma once

#include <string>

#include "agents/agent_state.h"
#include "agents/stop.h"
#include "run_start_fixture.h"
#include "support/eventually.h"

namespace run_control_test {

class RunControlFixture : public run_start_test::RunStartFixture {
 protected:
  void SetUp() override {
    RunStartFixture::SetUp();
    auto written = store->write([](db::Tx& tx) -> Status {
      auto insert = TRY(tx.conn().prepare(
          "INSERT OR IGNORE INTO local_workspaces (id, name, created_at, updated_at, local_updated_at) "
          "VALUES ('ws-1', 'ws', 't0', 't0', 1)"));
      TRY(insert.run());
      return {};
    });
    ASSERT_TRUE(written) << written.error();
  }

  // An assistant node of ws-1, controlled by `controller` when given.
  void add_agent_node(const std::string& node, const std::string& controller = "") {
    auto written = store->write([&](db::Tx& tx) -> Status {
      auto insert = TRY(tx.conn().prepare(
          "INSERT INTO local_nodes (id, workspace_id, role, payload_json, execution_data_json, created_at, "
          "updated_at, local_updated_at, controlled_by_node_id) VALUES (?1, 'ws-1', 'assistant', "
          "'{\"workspaceId\":\"ws-1\"}', '{}', 't0', 't0', 1, NULLIF(?2, ''))"));
      TRY(insert.bind_all(node, controller));
      TRY(insert.run());
      return {};
    });
    ASSERT_TRUE(written) << written.error();
  }

  // Starts a run of agent type `type` for node and waits until the spawn has finished with it: the
  // session is registered and the spawn's own trace event is folded, so a test that sets the run
  // state afterwards is not overwritten by it.
  void start_live(const std::string& node, const std::string& type) {
    auto started = agents::start_agent_run_internal(app, agents::run_deps_of(app), intent("run-" + node, node, type));
    ASSERT_TRUE(started) << started.error();
    const std::string spawn_done = "event=spawn.persist_start_skipped_local_first node_id=" + node + " ";
    ASSERT_TRUE(test_support::eventually([&] {
      return registry->session_pid(node).value() && backend_log().find(spawn_done) != std::string::npos;
    })) << "run of " << node << " never became live";
  }

  // Stops node's run as the front end does, for a test whose subject is not the stop. The stop
  // waits a bounded while for the run's finalisation, which a busy machine can outlast: then it
  // answers its time-out while the run still ends, and the test waits for that end instead.
  void stop_run(const std::string& node) {
    auto stopped = agents::stop_agent(store.get(), *registry, node);
    if (!stopped) {
      EXPECT_EQ(stopped.error(), "Failed to stop one or more agent sessions: " + node + ": Timed out waiting for agent " +
                                     node + " to stop cleanly");
    }
    EXPECT_TRUE(registry->runs_in_flight.wait_idle_for(kRunsEndWithin));
    EXPECT_FALSE(registry->session_pid(node).value()) << node;
  }
};

}  // namespace run_control_test
