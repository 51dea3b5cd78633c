/*
 * Checks the agent registry, a fresh run state, and the query that joins a ledger row with the
 * live child. The plain tests use an in-memory AgentState alone. The fixture tests admit a run to
 * the ledger and register or remove its live child as separate steps, which shows that either
 * source can change without the other. The last one asks the same question through the
 * command-line program.
 */
#include "agents/agent_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "agents/run_state.h"
#include "agents/run_state_query.h"
#include "run_events_fixture.h"
#include "support/run_command.h"
#include "named_run_context.h"

namespace {

using run_events_test::run_context;

using agents::AgentState;
using common::Json;
using run_events_test::RunEventsFixture;

// The token is derived from the pid, so an expected "token-7" also proves which session answered.
agents::LiveRun live_run(uint32_t pid, bool with_state) {
  agents::LiveRun run;
  run.pid = pid;
  run.auth_token = "token-" + std::to_string(pid);
  if (with_state) run.run_state = agents::make_shared_run_state(run_context("run"), 5);
  return run;
}

// This is the counter that wait_for_agents compares with its baseline. A node without a live run
// reads 0 rather than failing, and the count of 2 drops back to 0 when the run is removed.
TEST(AgentRegistry, SteerEpochCountsSteersUntilTheRunExits) {
  AgentState state;
  EXPECT_EQ(state.user_steer_epoch("node").value(), 0u);
  ASSERT_TRUE(state.register_live_run("node", live_run(41, true)));
  EXPECT_EQ(state.increment_user_steer_epoch("node").value(), 1u);
  EXPECT_EQ(state.increment_user_steer_epoch("node").value(), 2u);
  EXPECT_EQ(state.user_steer_epoch("node").value(), 2u);
  ASSERT_TRUE(state.remove_live_run("node", 41));
  EXPECT_EQ(state.user_steer_epoch("node").value(), 0u);
}

TEST(AgentRegistry, SessionAuthTokenNeedsALiveSessionThatIsNotStopping) {
  AgentState state;
  EXPECT_EQ(agents::session_auth_token(state, "n1").error(), "No active agent session found for n1");

  ASSERT_TRUE(state.register_live_run("n1", live_run(7, true)));
  ASSERT_TRUE(state.register_live_run("n2", live_run(8, false)));
  EXPECT_EQ(agents::session_auth_token(state, "n1").value(), "token-7");
  EXPECT_EQ(agents::session_auth_token(state, "n2").value(), "token-8");  // a session without run state

  // The registry hands out the shared run state, not a copy, so setting the flag here changes what
  // the next token lookup sees. The session is still registered, hence a different error from the
  // one for a missing session.
  state.run_state("n1").value()->lock().value()->cancel_requested = true;
  EXPECT_EQ(agents::session_auth_token(state, "n1").error(), "Agent session n1 is stopping");

  ASSERT_TRUE(state.remove_live_run("n1", 7));
  EXPECT_EQ(agents::session_auth_token(state, "n1").error(), "No active agent session found for n1");
  // After removal these lookups still succeed, with a null state and an empty pid; callers must
  // check the value as well as the result.
  EXPECT_EQ(state.run_state("n1").value(), nullptr);
  EXPECT_EQ(state.session_pid("n1").value(), std::nullopt);
}

TEST(AgentRegistry, ASubscriptionWakesOnlyOnTheNextBump) {
  AgentState state;
  for (int i = 0; i < 3; ++i) state.activity.bump();
  // The subscription starts from the current count, so the three earlier bumps do not wake it.
  auto subscription = state.subscribe_activity();
  EXPECT_FALSE(subscription.has_changed());
  EXPECT_FALSE(subscription.wait_for(std::chrono::milliseconds(20)));

  std::thread bumper([&] { state.activity.bump(); });
  // Ten seconds is only an upper bound. The wait succeeds whether the bump lands before it begins
  // or during it.
  EXPECT_TRUE(subscription.wait_for(std::chrono::seconds(10)));
  bumper.join();
  EXPECT_EQ(state.activity.value(), 4u);
  // A successful wait also marks the change as seen; otherwise one bump would wake the same
  // subscriber again and again.
  EXPECT_FALSE(subscription.has_changed());
}

// A waiter subscribes, then evaluates its condition, then waits: a bump that lands between the
// evaluation and the wait must still wake it.
TEST(AgentRegistry, AWaiterThatSubscribedBeforeEvaluatingNeverMissesABump) {
  AgentState state;
  // Many rounds give the two threads a chance to interleave in different ways.
  for (int round = 0; round < 200; ++round) {
    std::atomic<bool> done{false};
    auto subscription = state.subscribe_activity();
    std::thread bumper([&] {
      // The flag is set before the bump, so a waiter that reads false is certain to have the bump
      // still to come after its subscription. With the reverse order it could see the bump and
      // still miss the result.
      done = true;
      state.activity.bump();
    });
    bool woke = done.load() || subscription.wait_for(std::chrono::seconds(10));
    // Joined before the assertion, because a failing ASSERT returns at once and destroying a
    // joinable std::thread ends the program.
    bumper.join();
    ASSERT_TRUE(woke) << "round " << round;
  }
}

TEST(AgentRegistry, ANewRunStateStartsEmpty) {
  agents::AgentRunState state(run_context("r1"), 1234);
  EXPECT_EQ(state.last_event_type, "run_state_created");
  EXPECT_EQ(state.last_event_at_ms, 1234);
  // A negative creation time is raised to 0, whereas 1234 above is kept as given.
  EXPECT_EQ(agents::AgentRunState(run_context(""), -5).last_event_at_ms, 0);
  EXPECT_FALSE(state.last_stream_seq || state.terminal_status || state.stop_reason || state.failure_reason ||
               state.provider_thread_id || state.provider_turn_id || state.last_provider_item_id ||
               state.final_content || state.usage || state.latency_trace.trace_id);
  EXPECT_TRUE(state.text.empty() && state.timeline.empty() && state.meta.empty() && state.latency_trace.marks.empty());
  EXPECT_FALSE(state.cancel_requested || state.finalized || state.watchdog_timed_out);
}

class AgentRegistryRunState : public RunEventsFixture {};

TEST_F(AgentRegistryRunState, AnswersTheLedgerRowAndWhetherTheChildRuns) {
  auto unknown = agents::get_agent_run_state(*store, *registry, "zzz").value();
  // An unknown node is a normal answer, not an error. Comparing the dumped text also fixes the
  // order of the keys.
  EXPECT_EQ(agents::to_json(unknown).dump(), R"({"ledger":null,"running":false,"pid":null})");

  admit("run-1", "node-1");
  ASSERT_TRUE(registry->register_live_run("node-1", live_run(4242, true)));
  auto live = agents::to_json(agents::get_agent_run_state(*store, *registry, "node-1").value());
  EXPECT_EQ(live["running"], true);
  EXPECT_EQ(live["pid"], 4242);
  EXPECT_EQ(live["ledger"]["runId"], "run-1");

  ASSERT_TRUE(registry->remove_live_run("node-1", 4242));
  auto exited = agents::to_json(agents::get_agent_run_state(*store, *registry, "node-1").value());
  EXPECT_EQ(exited["running"], false);
  EXPECT_EQ(exited["pid"], nullptr);
  EXPECT_EQ(exited["ledger"]["assistantNodeId"], "node-1");
  // Removing the live run does not touch the ledger: the row keeps the status it got on admission,
  // though no child is running.
  EXPECT_EQ(exited["ledger"]["status"], "accepted");
}

TEST_F(AgentRegistryRunState, TheHarnessAnswersGetAgentRunState) {
  auto invoke = [&](const std::string& node) {
    // The program runs as a process of its own on the fixture's data directory, with HOME pointed
    // at the temporary directory as well.
    return test_support::run_command({QB_INVOKE_PATH, "--data-dir", (dir.path() / "data").string(),
                                      "get_agent_run_state", Json{{"assistantNodeId", node}}.dump()},
                                     {}, {{"HOME", dir.path().string()}});
  };
  auto unknown = invoke("zzz");
  ASSERT_EQ(unknown.exit_code, 0) << unknown.err;
  EXPECT_EQ(unknown.out, "{\"ledger\":null,\"running\":false,\"pid\":null}\n");

  admit("run-1", "node-1");
  auto known = invoke("node-1");
  ASSERT_EQ(known.exit_code, 0) << known.err;
  auto reply = Json::parse(known.out);
  EXPECT_EQ(reply["running"], false);
  EXPECT_EQ(reply["pid"], nullptr);
  auto row = store->read([](db::ReadTx& tx) { return db::ledger::get_agent_run_ledger_by_assistant(tx, "node-1"); });
  // Both sides are parsed, so the rows are compared by value and not by their text layout.
  EXPECT_EQ(reply["ledger"], Json::parse(db::to_json(row.value().value()).dump()));
}

}  // namespace
