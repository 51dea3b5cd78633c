// Stopping runs: the descendant-first order, the cancel mark, and real sh adapters (one that dies on
// TERM, one that ignores it with a grandchild) stopped through their process groups.
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "agents/stop.h"
#include "run_control_fixture.h"
#include "support/process_probe.h"

namespace {

using agents::ControlMap;
using common::Json;

// The order comes from a depth-first walk from R that gives each node a depth, sorts deepest first
// and then by id, and drops nodes that are not active. In the siblings case R is at 0, A and C at
// 1 and D at 2, which gives D, A, C, R.
TEST(AgentStopOrder, DeepestFirstThenByIdKeepingOnlyActiveRuns) {
  struct Case {
    const char* name;
    // Maps a node to the nodes it controls directly.
    ControlMap map;
    std::set<std::string> active;
    std::vector<std::string> expected;
  };
  // In the depth-first case R controls A and B, and A controls B too. The walk reaches B through A
  // first, at depth 2, and R's own link to B does not lower it, so B stops before A. In the cycle
  // case the link back to R is ignored because R was already visited.
  const Case cases[] = {
      {"chain", {{"R", {"A"}}, {"A", {"B"}}}, {"R", "A", "B"}, {"B", "A", "R"}},
      {"siblings by id", {{"R", {"A", "C"}}, {"C", {"D"}}}, {"R", "A", "C", "D"}, {"D", "A", "C", "R"}},
      {"inactive middle keeps its descendants", {{"R", {"A"}}, {"A", {"B"}}}, {"R", "B"}, {"B", "R"}},
      {"inactive root", {{"R", {"A"}}}, {"A"}, {"A"}},
      {"cycle stops each once", {{"R", {"A"}}, {"A", {"R"}}}, {"R", "A"}, {"A", "R"}},
      {"the depth-first visit decides the depth", {{"R", {"A", "B"}}, {"A", {"B"}}}, {"R", "A", "B"}, {"B", "A", "R"}},
      {"nothing active", {{"R", {"A"}}}, {}, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(agents::descendant_first_stop_order("R", c.map, c.active), c.expected) << c.name;
}

TEST(AgentStopMark, CancelsButKeepsAReportedStatus) {
  agents::AgentState registry;
  auto fresh = agents::make_shared_run_state({}, 0);
  auto completed = agents::make_shared_run_state({}, 0);
  (*completed->lock())->terminal_status = "completed";
  // Each LiveRun shares its state with the local variable, so marks made through the registry can
  // be read below from fresh and completed.
  for (const auto& [node, state] : {std::pair{"F", fresh}, std::pair{"C", completed}}) {
    agents::LiveRun live;
    live.run_state = state;
    ASSERT_TRUE(registry.register_live_run(node, std::move(live)));
  }

  ASSERT_TRUE(agents::mark_agent_cancel_requested(registry, "F"));
  ASSERT_TRUE(agents::mark_agent_cancel_requested(registry, "C"));
  // Marking a node that was never registered still succeeds.
  ASSERT_TRUE(agents::mark_agent_cancel_requested(registry, "no-state"));
  EXPECT_TRUE((*fresh->lock())->cancel_requested);
  EXPECT_EQ((*fresh->lock())->terminal_status, "cancelled");
  EXPECT_TRUE((*completed->lock())->cancel_requested);
  EXPECT_EQ((*completed->lock())->terminal_status, "completed");
}

class AgentStop : public run_control_test::RunControlFixture {};

TEST_F(AgentStop, StopsControlledRunsDeepestFirstAndEachEndsCancelled) {
  // With exec the sleep replaces the shell and is itself the child. It far outlasts the test, so
  // each run ends only because it was stopped.
  adapter("sleeper", "exec sleep 600");
  add_agent_node("R");
  // The second argument names the controlling node, which builds the chain R, A, B and so the
  // expected stop order B, A, R.
  add_agent_node("A", "R");
  add_agent_node("B", "A");
  for (auto node : {"R", "A", "B"}) start_live(node, "sleeper");

  auto stopped = agents::stop_agent_with_descendants(store.get(), *registry, "R");
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(*stopped, (std::vector<std::string>{"B", "A", "R"}));
  // The reply comes only once the registry released every run.
  for (auto node : {"R", "A", "B"}) {
    EXPECT_FALSE(registry->session_pid(node).value()) << node;
    EXPECT_EQ(ledger(node)->status, "cancelled") << node;
  }
  // The node still exists but has no live session, so this error differs from the one for an
  // unknown node.
  EXPECT_EQ(agents::stop_agent(store.get(), *registry, "R").error(), "No active agent sessions found for R");
}

TEST_F(AgentStop, KillsTheWholeGroupOfAChildThatIgnoresTerm) {
  // The leader ignores TERM; so does a grandchild in the same group.
  adapter("stubborn",
          "trap '' TERM; sh -c 'trap \"\" TERM; echo $$ > \"$0\"; while :; do sleep 1; done' " +
              (dir / "grandchild").string() + " & while :; do sleep 1; done");
  // The leader dies on TERM at once and leaves a TERM-ignoring grandchild behind.
  adapter("quitter", "sh -c 'trap \"\" TERM; echo $$ > \"$0\"; while :; do sleep 1; done' " +
                         (dir / "orphan").string() + " & wait");
  add_agent_node("S");
  add_agent_node("Q");
  start_live("S", "stubborn");
  start_live("Q", "quitter");
  // Each script writes its pid only after its trap is set, so once both files can be read the
  // grandchildren already ignore TERM. Stopping earlier could end them with TERM and prove nothing
  // about the kill.
  ASSERT_TRUE(test_support::eventually(
      [&] { return test_support::read_pid(dir / "grandchild") && test_support::read_pid(dir / "orphan"); }));
  // Read before the stops, because stopping a run removes it from the registry. Each leader's pid
  // also serves below as the id of its process group.
  const auto s_pid = *registry->session_pid("S").value();
  const auto q_pid = *registry->session_pid("Q").value();

  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(agents::stop_agent(store.get(), *registry, "S"));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, std::chrono::milliseconds(2800));  // the grace ran out before the kill
  EXPECT_TRUE(test_support::group_gone_within(static_cast<pid_t>(s_pid)));

  // Here the leader goes at the first TERM, so its exit alone must not count as the end of the
  // stop: the grandchild it leaves in the group has to be killed as well.
  ASSERT_TRUE(agents::stop_agent(store.get(), *registry, "Q"));
  EXPECT_TRUE(test_support::group_gone_within(static_cast<pid_t>(q_pid)));
}

TEST_F(AgentStop, RefusalsAndCollectedFailures) {
  adapter("sleeper", "exec sleep 600");
  add_agent_node("A");
  add_agent_node("F", "A");  // a session without a child handle: its stop fails, A's still happens
  add_agent_node("G");
  start_live("A", "sleeper");
  // Registered with a pid but no child handle, so stopping F has nothing to act on and reports
  // that no process was found.
  agents::LiveRun without_child;
  without_child.pid = 999999;
  ASSERT_TRUE(registry->register_live_run("F", std::move(without_child)));
  // Moves G into a workspace whose deleted_at is set, which makes the stop refuse G although the
  // node itself exists.
  ASSERT_TRUE(store->write([](db::Tx& tx) -> Status {
    auto stmt = TRY(tx.conn().prepare(
        "INSERT INTO local_workspaces (id, name, created_at, updated_at, deleted_at, local_updated_at) "
        "VALUES ('ws-gone', 'ws', 't0', 't0', 't1', 1)"));
    TRY(stmt.run());
    auto moved = TRY(tx.conn().prepare(
        "UPDATE local_nodes SET payload_json = '{\"workspace_id\":\"ws-gone\"}' WHERE id = 'G'"));
    TRY(moved.run());
      return {};
  }));

  EXPECT_EQ(agents::stop_agent(store.get(), *registry, "nope").error(), "Agent node nope was not found.");
  EXPECT_EQ(agents::stop_agent(store.get(), *registry, "G").error(),
            "Agent workspace is not available to the active local user.");
  // F is deeper than A, so it is tried first. Its failure is collected under its node id and A is
  // still stopped, but the call as a whole returns an error.
  EXPECT_EQ(agents::stop_agent(store.get(), *registry, "A").error(),
            "Failed to stop one or more agent sessions: F: No running process found for pid 999999");
  EXPECT_FALSE(registry->session_pid("A").value());
  // A failed stop leaves F registered, so the test removes the entry itself, giving the same pid
  // it was registered with.
  ASSERT_TRUE(registry->remove_live_run("F", 999999));
}

}  // namespace
