// The run watchdog ticked by hand with chosen times: idle accounting, the ten-minute timeout of a
// real run (event, ledger, group terminated, once), suspension gaps, activity holds, and the
// store repairs of every tick.
#include <gtest/gtest.h>

#include <chrono>

#include "agents/activity_hold.h"
#include "agents/watchdog.h"
#include "db/reconcile/reconcile.h"
#include "run_control_fixture.h"
#include "support/process_probe.h"

namespace {

using common::Json;

// Tests pass the clock and the time of each tick themselves, so ten minutes of idling need no real
// waiting.
class AgentWatchdog : public run_control_test::RunControlFixture {
 protected:
  static constexpr int64_t kT0 = 1'700'000'000'000;

  // A run state registered under a session without a child.
  agents::SharedRunState idle_run(const std::string& node) {
    auto state = agents::make_shared_run_state({}, kT0);
    agents::LiveRun live;
    live.run_state = state;
    EXPECT_TRUE(registry->register_live_run(node, std::move(live)));
    return state;
  }
  void forget(const std::string& node) {
    EXPECT_TRUE(registry->remove_live_run(node, 0));
  }
  // Ticks every 30 s from kT0 up to and including `until`.
  void tick_until(agents::WatchdogClock& clock, int64_t until) {
    // Continues from the clock's last poll, which each tick moves on, so calls can follow one
    // another without a gap. The 30 s step stays under the 35 s limit above which a gap counts as
    // a suspension. A target off the 30 s grid is not ticked itself.
    for (int64_t t = clock.last_poll_ms + 30'000; t <= until; t += 30'000) agents::run_agent_watchdog_tick(app, {agents::run_deps_of(app)}, clock, t);
  }
  int64_t idle_of(const agents::SharedRunState& state) { return (*state->lock())->idle_ms; }
};

TEST_F(AgentWatchdog, TimesOutARealRunOnceAtTenIdleMinutes) {
  // exec replaces the shell, so the process that must disappear is the sleep itself; it prints
  // nothing, so no event of its own resets the idle time.
  adapter("sleeper", "exec sleep 600");
  add_agent_node("A");
  start_live("A", "sleeper");
  auto state = registry->run_state("A").value();
  const auto pid = *registry->session_pid("A").value();
  {
    // Replaces the real start time with the chosen one; the guard goes at the closing brace,
    // before the ticks use the same state.
    auto locked = *state->lock();
    locked->last_event_at_ms = kT0;
    locked->idle_ms = 0;
  }
  agents::WatchdogClock clock{kT0};
  // Nineteen ticks bring the idle time to 570 s; the next call adds 29,999 ms and stops one
  // millisecond short of the limit.
  tick_until(clock, kT0 + 570'000);
  agents::run_agent_watchdog_tick(app, {agents::run_deps_of(app)}, clock, kT0 + 599'999);
  EXPECT_EQ(idle_of(state), 599'999);
  EXPECT_FALSE(wait_for_event("A", "watchdog:timeout", std::chrono::milliseconds(0)));

  agents::run_agent_watchdog_tick(app, {agents::run_deps_of(app)}, clock, kT0 + 600'000);
  ASSERT_TRUE(wait_for_event("A", "watchdog:timeout"));
  EXPECT_TRUE(test_support::group_gone_within(static_cast<pid_t>(pid)));
  // The run's own ending has to be over before the extra tick, which then shows that an ended run
  // is not timed out again.
  ASSERT_TRUE(registry->runs_in_flight.wait_idle_for(kRunsEndWithin));
  agents::run_agent_watchdog_tick(app, {agents::run_deps_of(app)}, clock, kT0 + 630'000);

  Json timeout;
  int timeouts = 0;
  for (const auto& event : events_for("A"))
    if (event["type"] == "watchdog:timeout") timeout = event, ++timeouts;
  EXPECT_EQ(timeouts, 1);
  // The 600 is the idle time of 600,000 ms in seconds. run_state_created is still the last event
  // type because the child stayed silent.
  const std::string reason =
      "Agent run produced no runtime events for 600 seconds while the app was awake; last activity was "
      "run_state_created.";
  EXPECT_EQ(timeout["reason"], reason);
  EXPECT_EQ(timeout["idle_ms"], 600'000);
  EXPECT_EQ(timeout["pid"], pid);
  EXPECT_EQ(timeout["status"], "failed_runtime");
  EXPECT_EQ(timeout["phase"], "timed_out");
  EXPECT_EQ(timeout["stream_source"], "native_watchdog");
  auto row = ledger("A");
  EXPECT_EQ(row->status, "failed_runtime");
  EXPECT_EQ(row->failure_reason, reason);
  EXPECT_NE(backend_log().find("[AGENT_WATCHDOG] event=timeout node_id=A"), std::string::npos);
}

TEST_F(AgentWatchdog, SuspensionGapsAndHoldsResetIdleTime) {
  auto plain = idle_run("P");
  auto held = idle_run("H");
  agents::WatchdogClock clock{kT0};
  tick_until(clock, kT0 + 540'000);
  EXPECT_EQ(idle_of(plain), 540'000);

  // A gap of exactly 35 s still counts; one more millisecond is a suspension.
  agents::run_agent_watchdog_tick(app, {agents::run_deps_of(app)}, clock, kT0 + 575'000);
  EXPECT_EQ(idle_of(plain), 575'000);
  // The gap is 610,001 - 575,000 = 35,001 ms, so the count falls back to 0 instead of passing the
  // ten-minute limit.
  agents::run_agent_watchdog_tick(app, {agents::run_deps_of(app)}, clock, kT0 + 610'001);
  EXPECT_EQ(idle_of(plain), 0);
  EXPECT_NE(backend_log().find("event=suspension_gap poll_gap_ms=35001 active_runs=2"), std::string::npos);

  {
    // Two holds on one run, both alive until the closing brace; the 900 s under them would
    // otherwise pass the 600 s limit.
    auto hold = agents::hold_run_activity(*registry, "H");
    auto second = agents::hold_run_activity(*registry, "H");
    tick_until(clock, kT0 + 610'001 + 900'000);  // fifteen minutes of a waiting orchestrator
    EXPECT_EQ(idle_of(held), 0);
    EXPECT_FALSE((*held->lock())->watchdog_timed_out);
  }
  // Dropped: the next tick restarts the count, later ticks add up again.
  agents::run_agent_watchdog_tick(app, {agents::run_deps_of(app)}, clock, clock.last_poll_ms + 30'000);
  EXPECT_EQ(idle_of(held), 0);
  agents::run_agent_watchdog_tick(app, {agents::run_deps_of(app)}, clock, clock.last_poll_ms + 30'000);
  EXPECT_EQ(idle_of(held), 30'000);
  forget("P");
  forget("H");
}

TEST_F(AgentWatchdog, OnlyLiveUnfinishedRunsTimeOut) {
  struct Case {
    const char* name;
    void (*prepare)(agents::AgentRunState&);
    bool times_out;
  };
  const Case cases[] = {
      {"cancel requested without status", [](agents::AgentRunState& s) { s.cancel_requested = true; }, true},
      {"terminal status set", [](agents::AgentRunState& s) { s.terminal_status = "completed"; }, false},
      {"finalisation begun", [](agents::AgentRunState& s) { s.finalized = true; }, false},
      {"long last event type",
       [](agents::AgentRunState& s) { s.last_event_type = std::string(600, 'x'); }, true},
  };
  for (const auto& c : cases) {
    auto state = idle_run("N");
    c.prepare(**state->lock());
    agents::WatchdogClock clock{kT0};
    // Twenty ticks of 30 s end exactly at the limit, where a run that can time out does so.
    tick_until(clock, kT0 + 600'000);
    auto locked = *state->lock();
    EXPECT_EQ(locked->watchdog_timed_out, c.times_out) << c.name;
    if (c.times_out) {
      EXPECT_EQ(locked->terminal_status, "failed_runtime") << c.name;
      // The last event type goes into the reason, as the expected text of the first test shows;
      // 600 characters of it must be cut so that the whole reason fits in 500 bytes.
      EXPECT_LE(locked->failure_reason->size(), 500u) << c.name;
      EXPECT_EQ(locked->meta["native_watchdog_idle_ms"], 600'000) << c.name;
    }
    // Frees the name N, which the next case registers again.
    forget("N");
  }
  // A session without run state is ignored.
  ASSERT_TRUE(registry->register_live_run("S", agents::LiveRun{}));
  agents::WatchdogClock clock{kT0};
  tick_until(clock, kT0 + 600'000);
  ASSERT_TRUE(registry->remove_live_run("S", 0));
  EXPECT_FALSE(wait_for_event("S", "watchdog:timeout", std::chrono::milliseconds(0)));
}

// The row says running but no live run is registered for it; one tick is enough to find it, with
// no idle time to build up first.
TEST_F(AgentWatchdog, EveryTickReconcilesStalePrelaunchNodesWithoutLiveRuns) {
  ASSERT_TRUE(store->write([](db::Tx& tx) -> Status {
    auto stmt = TRY(tx.conn().prepare(
        "INSERT INTO local_nodes (id, workspace_id, role, status, payload_json, execution_data_json, created_at, "
        "updated_at, local_updated_at) VALUES ('stale', 'ws-1', 'assistant', 'running', '{}', '{}', 't0', 't0', 1)"));
    TRY(stmt.run());
      return {};
  }));
  agents::WatchdogClock clock{kT0};
  agents::run_agent_watchdog_tick(app, {agents::run_deps_of(app)}, clock, kT0 + 30'000);
  EXPECT_NE(backend_log().find("[AGENT_WATCHDOG] event=prelaunch_local_failed_setup count=1"), std::string::npos);
}

}  // namespace
