/*
 * Checks where an agent event ends up: the run's journal, the event sink, the node's stored
 * activity and the activity watch. A test usually admits a run first, which writes the ledger row
 * and journal event 1, then emits and compares what was stored with what was sent. The two copies
 * differ by design: the journal keeps the event's own fields, while the sent copy gains the
 * sequence number, the ids, the time and the ledger's status and phase where it has none. Later
 * tests cover dropped tool output, concurrent emitters, a refused append and the supervision
 * handlers that feed this path.
 */
#include "agents/emit.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "agents/run_fold.h"
#include "agents/supervision.h"
#include "common/time_format.h"
#include "db/payload/tool_output.h"
#include "db/telemetry/telemetry.h"
#include "platform/app_dirs.h"
#include "run_events_fixture.h"
#include "named_run_context.h"

namespace {

using run_events_test::run_context;

using common::Json;
using run_events_test::RunEventsFixture;

// The emit helper is tied to node-1, so a test has to admit a run for that node before it can
// expect a journal row. Tests that need a second node call the emit functions directly.
class AgentEmit : public RunEventsFixture {
 protected:
  void emit(const Json& event) { agents::emit_agent_event(app, "node-1", event); }
  // Needs at least one sent event, because back() on an empty list is undefined.
  Json last_sent() { return sent_events().back().payload; }
  // The node's runtime activity as stored: last event time, type and terminal status.
  Json activity() {
    // A key that was not written reads as null, so a case can expect nullptr for a terminal status
    // that was never stored.
    Json data = node_execution_data("node-1");
    return Json::array({data.value("last_event_at", Json()), data.value("latest_event_type", Json()),
                        data.value("last_terminal_status", Json())});
  }
};

TEST_F(AgentEmit, JournalsUnderTheNextSequenceAndStampsTheEmittedCopy) {
  admit("run-1", "node-1");
  // The event brings its own timestamp of 5. The journal must keep that value, while the sent copy
  // gets the clock's time instead.
  const Json delta{{"type", "message_delta"}, {"delta", "hi"}, {"timestamp", 5}};
  emit(delta);
  // Moving the clock by 7 ms gives the second event a stamp that differs from the first, which
  // shows that the time is read for each emit.
  clock->advance_millis(7);
  emit(Json{{"delta", "untyped"}});
  emit(Json{{"type", "provider_stop"}, {"status", "completed"}, {"phase", "terminal"}});

  auto rows = journal("run-1");
  ASSERT_EQ(rows.size(), 4u);  // admission wrote event 1
  std::vector<std::tuple<int64_t, std::string, std::optional<std::string>, std::optional<std::string>>> columns;
  // The rows are reduced to the columns under test so that one comparison covers them all. Index 0
  // is the admission's row, so the first emitted event is at index 1.
  for (const auto& row : rows) columns.emplace_back(row.seq, row.event_type, row.status, row.phase);
  using Row = decltype(columns)::value_type;
  EXPECT_EQ(columns[1], (Row{2, "message_delta", std::nullopt, std::nullopt}));
  // An event without a type is journalled under the type "event".
  EXPECT_EQ(columns[2], (Row{3, "event", std::nullopt, std::nullopt}));
  EXPECT_EQ(columns[3], (Row{4, "provider_stop", "completed", "terminal"}));
  EXPECT_EQ(common::parse_json(rows[1].payload).value(), delta);  // journalled before stamping

  auto events = sent_events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].name, "agent:event");
  // The status and phase come from the ledger row, as the delta carries neither. The event also
  // repeats the node id that the outer object holds.
  EXPECT_EQ(events[0].payload, (Json{{"nodeId", "node-1"},
                                     {"event",
                                      {{"type", "message_delta"}, {"delta", "hi"}, {"timestamp", kStartMillis},
                                       {"run_id", "run-1"}, {"nodeId", "node-1"}, {"seq", 2},
                                       {"phase", "accepted"}, {"status", "accepted"}}}}));
  EXPECT_EQ(events[1].payload["event"]["seq"], 3);
  EXPECT_EQ(events[1].payload["event"]["timestamp"], kStartMillis + 7);
  EXPECT_EQ(events[2].payload["event"]["status"], "completed");  // its own status stays
  // The journal's timestamp column counts whole seconds, unlike the milliseconds stamped on the
  // sent copy.
  EXPECT_EQ(rows[3].timestamp, kStartMillis / 1000);
}

// A burst must leave exactly what the same events emitted one by one leave: journal rows, stamps,
// raw lines, wake-ups; a companion that fails costs only itself.
TEST_F(AgentEmit, ABurstLeavesWhatItsEventsLeaveOneByOne) {
  // Each run has its own sequence starting at 1 with the admission, so the two journals can be
  // compared index by index.
  admit("run-1", "node-1");
  admit("run-2", "node-2");
  const std::vector<Json> stream = {Json{{"type", "message_delta"}, {"delta", "hi"}},
                                    Json{{"type", "tool_output_delta"}, {"delta", std::string(300'000, 'o')}},
                                    Json{{"delta", "untyped"}},
                                    Json{{"type", "provider_stop"}, {"provider_status", "completed"}}};
  // The companion for event 2 fails and the others log their index as a raw line, so "2" must be
  // the only line absent later. The node is copied into a string because the companion runs after
  // this call has returned, when a view might no longer be valid.
  auto raw = [](std::string_view node, size_t i) -> agents::JournalCompanion {
    if (i == 2) return [](db::Tx&) -> Status { return fail(std::string("no room")); };
    return [node = std::string(node), i](db::Tx& tx) { return db::telemetry::log_event(tx, node, "stdout", std::to_string(i)); };
  };
  auto one_by_one = registry->subscribe_activity();
  for (size_t i = 0; i < stream.size(); ++i) agents::emit_agent_event_with(app, "node-1", stream[i], raw("node-1", i));
  EXPECT_TRUE(one_by_one.has_changed());
  // A new subscription is taken after the single emits, so a change seen on it can only come from
  // the burst.
  auto burst_wakes = registry->subscribe_activity();
  std::vector<agents::EventToEmit> burst;
  for (size_t i = 0; i < stream.size(); ++i) burst.push_back({stream[i], raw("node-2", i)});
  agents::emit_agent_events_with(app, "node-2", burst);
  EXPECT_TRUE(burst_wakes.has_changed());

  auto rows_1 = journal("run-1"), rows_2 = journal("run-2");
  ASSERT_EQ(rows_1.size(), 5u);
  ASSERT_EQ(rows_2.size(), rows_1.size());
  // Starts at 1 to skip the admission's row. Payloads are compared as stored text, so even a
  // difference in formatting would show.
  for (size_t i = 1; i < rows_1.size(); ++i) {
    EXPECT_EQ(rows_2[i].seq, rows_1[i].seq);
    EXPECT_EQ(rows_2[i].event_type, rows_1[i].event_type);
    EXPECT_EQ(rows_2[i].payload, rows_1[i].payload);
  }
  auto sent = sent_events();
  ASSERT_EQ(sent.size(), 2 * stream.size());
  for (size_t i = 0; i < stream.size(); ++i) {
    // The four events sent alone come first and the burst's four follow, so sent[4 + i] is the
    // partner of sent[i].
    Json alone = sent[i].payload["event"], together = sent[stream.size() + i].payload["event"];
    EXPECT_EQ(together["seq"], alone["seq"]) << i;
    EXPECT_EQ(together["nodeId"], "node-2");
    // The node and run ids are the only fields allowed to differ. With them removed, the two
    // copies must match whole.
    together.erase("nodeId"), together.erase("run_id"), alone.erase("nodeId"), alone.erase("run_id");
    EXPECT_EQ(together, alone) << i;
  }
  for (const char* node : {"node-1", "node-2"}) {
    auto snapshot = store->read([&](db::ReadTx& tx) { return db::telemetry::get_session_snapshot(tx, node); }).value();
    ASSERT_TRUE(snapshot) << node;
    std::vector<std::string> lines;
    for (const auto& event : snapshot->events) lines.push_back(event.data);
    // The failed companion costs its own raw line but not its event: the journal above still has
    // all five rows for each run.
    EXPECT_EQ(lines, (std::vector<std::string>{"0", "1", "3"})) << node;
  }
  // The clock has not moved since the start, so the stored time is the start time. The final stop
  // is terminal through its provider_status and is therefore written without waiting for the
  // throttle.
  EXPECT_EQ(activity(), (Json::array({common::rfc3339_millis(kStartMillis), "provider_stop", "completed"})));
  Json kept_1 = node_execution_data("node-1"), kept_2 = node_execution_data("node-2");
  kept_1.erase("meta"), kept_2.erase("meta");  // the admission's own run ids
  EXPECT_EQ(kept_2, kept_1);
}

// A burst's companion for all its events writes once in their place; when it fails, each event's own
// companion writes as it would alone, so its failure loses no raw line.
TEST_F(AgentEmit, ABurstCompanionTakesThePlaceOfTheEventsOwnUnlessItFails) {
  const std::vector<Json> stream = {Json{{"type", "message_delta"}, {"delta", "a"}},
                                    Json{{"type", "message_delta"}, {"delta", "b"}}};
  // These lines read "own 0" and "own 1" and the burst's read "burst 0" and "burst 1", so the
  // stored text tells which companion wrote it.
  auto own = [](std::string_view node, size_t i) -> agents::JournalCompanion {
    return [node = std::string(node), i](db::Tx& tx) { return db::telemetry::log_event(tx, node, "stdout", "own " + std::to_string(i)); };
  };
  struct Case {
    const char* node;
    bool burst_fails;
    std::vector<std::string> lines;
  };
  // Both cases run the same burst. On node-1 the shared companion succeeds and the events' own
  // must not write; on node-2 it fails and exactly the two own lines must remain.
  for (const Case& c : {Case{"node-1", false, {"burst 0", "burst 1"}}, Case{"node-2", true, {"own 0", "own 1"}}}) {
    admit(std::string("run-") + c.node, c.node);
    std::vector<agents::EventToEmit> burst;
    for (size_t i = 0; i < stream.size(); ++i) burst.push_back({stream[i], own(c.node, i)});
    const std::string node = c.node;
    const bool fails = c.burst_fails;
    agents::emit_agent_events_with(app, node, burst, [&](db::Tx& tx) -> Status {
      const std::string_view lines[] = {"burst 0", "burst 1"};
      // Both lines are written before the failure is returned. If that write were not undone,
      // node-2 would end up with four lines instead of two.
      TRY(db::telemetry::log_events(tx, node, "stdout", lines));
      if (fails) return fail(std::string("no room"));  // after writing: the savepoint must undo it
      return {};
    });
    // The admission and the two events make three rows, whether the shared companion failed or
    // not.
    EXPECT_EQ(journal(std::string("run-") + c.node).size(), 3u) << c.node;
    auto snapshot = store->read([&](db::ReadTx& tx) { return db::telemetry::get_session_snapshot(tx, node); }).value();
    ASSERT_TRUE(snapshot) << c.node;
    std::vector<std::string> lines;
    for (const auto& event : snapshot->events) lines.push_back(event.data);
    EXPECT_EQ(lines, c.lines) << c.node;
  }
}

// An adapter line's own "status" and "phase" describe the event: its journal row and the emitted copy
// keep them, alone or in a burst, and the ledger's fill only what a line lacks. The run's own status
// and phase, in the ledger, are the application's: no line writes them. A stop's status still ends
// the node's activity.
TEST_F(AgentEmit, AnAdapterLineKeepsItsOwnStatusAndPhaseButNeverWritesTheLedgers) {
  admit("run-1", "node-1");
  admit("run-2", "node-2");
  // The three lines cover both fields present, only a status, and neither. The marker values ST-X
  // and PH-X are unlike the ledger's "accepted", so a mix-up would be visible.
  const Json thinking{{"type", "thinking"}, {"content", "x"}, {"phase", "PH-X"}, {"status", "ST-X"},
                      {"stream_source", "native_stdout"}};
  const Json stop{{"type", "stop"}, {"status", "completed"}, {"stream_source", "native_stdout"}};
  const Json bare{{"type", "message_delta"}, {"delta", "y"}, {"stream_source", "native_stdout"}};
  for (const Json& e : {thinking, stop, bare}) emit(e);
  // The same lines go out again as one burst with empty companions, which means no raw line is
  // written beside them.
  agents::emit_agent_events_with(app, "node-2", {{thinking, {}}, {stop, {}}, {bare, {}}});

  using Columns = std::pair<std::optional<std::string>, std::optional<std::string>>;
  // Each pair is status first, then phase. The journal keeps an absent field as null; only the
  // sent copy is filled from the ledger.
  const std::vector<Columns> expected = {{"ST-X", "PH-X"}, {"completed", std::nullopt}, {std::nullopt, std::nullopt}};
  for (const char* run : {"run-1", "run-2"}) {
    auto rows = journal(run);
    ASSERT_EQ(rows.size(), 4u) << run;
    for (size_t i = 0; i < expected.size(); ++i)
      EXPECT_EQ(Columns(rows[i + 1].status, rows[i + 1].phase), expected[i]) << run << " " << i;
  }
  auto sent = sent_events();
  ASSERT_EQ(sent.size(), 6u);
  for (size_t i = 0; i < sent.size(); ++i) {
    const Json& e = sent[i].payload["event"];
    // Six events were sent, three alone and three in the burst, in the same order, so i % 3 finds
    // the expectation for both rounds. The stop, for example, must be sent with status "completed"
    // and phase "accepted".
    const Columns& want = expected[i % 3];
    EXPECT_EQ(e["status"], want.first.value_or("accepted")) << e;
    EXPECT_EQ(e["phase"], want.second.value_or("accepted")) << e;
  }
  for (const char* node : {"node-1", "node-2"}) {
    auto row = store->read([&](db::ReadTx& tx) { return db::ledger::get_agent_run_ledger_by_assistant(tx, node); });
    // Two checks in one: the read itself must succeed, and it must have found a row.
    ASSERT_TRUE(row && *row) << node;
    EXPECT_EQ((*row)->status, "accepted") << node;
    EXPECT_EQ((*row)->phase, "accepted") << node;
  }
  // Index 2 is the terminal status. The bare delta emitted after the stop must not clear it.
  EXPECT_EQ(activity()[2], "completed");
}

TEST_F(AgentEmit, WithoutALedgerRowTheEventIsSentAsGivenButNotJournalled) {
  // Only another node's run is admitted, so node-1 has no ledger row. The other journal is there
  // to show that the event does not land in it.
  admit("run-other", "node-other");
  const std::string big(300'000, 'z');
  emit(Json{{"type", "tool_result"}, {"content", big}, {"timestamp", 5}});
  auto event = last_sent()["event"];
  // Without a ledger row there is no stamping, so the timestamp of 5 survives.
  EXPECT_EQ(event["timestamp"], 5);
  EXPECT_FALSE(event.contains("seq") || event.contains("run_id"));
  EXPECT_EQ(event["content"].get<std::string>().size(), tool_output::kBound);  // bounded all the same
  EXPECT_EQ(journal("run-other").size(), 1u);
}

TEST_F(AgentEmit, NodeActivityIsWrittenAtMostOncePerMinuteExceptForTerminalEvents) {
  admit("run-1", "node-1");
  auto at = [](int64_t offset) { return Json(common::rfc3339_millis(kStartMillis + offset)); };
  // Each step sets the clock to an absolute offset, emits one event and returns what is stored
  // afterwards. The steps build on one another: moving or removing one changes what the throttle
  // allows next.
  auto step = [&](int64_t offset, const Json& event) {
    clock->set_unix_millis(kStartMillis + offset);
    emit(event);
    return activity();
  };
  const Json delta{{"type", "message_delta"}, {"delta", "x"}};
  auto A = [](Json at, Json type, Json status) { return Json::array({at, type, status}); };
  EXPECT_EQ(step(0, delta), A(at(0), "message_delta", nullptr));
  // Ten seconds after the write at 0 is still inside the minute, so the stored time stays at 0.
  // The next step at 61 seconds is past it and writes.
  EXPECT_EQ(step(10'000, delta), A(at(0), "message_delta", nullptr));  // throttled
  EXPECT_EQ(step(61'000, Json{{"type", "thinking"}}), A(at(61'000), "thinking", nullptr));
  // A non-terminal stop goes through the throttle.
  EXPECT_EQ(step(62'000, Json{{"type", "provider_stop"}, {"provider_status", "running"}}),
            A(at(61'000), "thinking", nullptr));
  // A terminal stop is written at once, and clears the throttle for the next event.
  EXPECT_EQ(step(63'000, Json{{"type", "provider_stop"}, {"provider_status", "completed"}}),
            A(at(63'000), "provider_stop", "completed"));
  // Only one second after the stop this delta is written, because the throttle was cleared. It has
  // no status of its own, so the stored "completed" stays beside the new time and type.
  EXPECT_EQ(step(64'000, delta), A(at(64'000), "message_delta", "completed"));
  // "finalize_ack" without a terminal status is always written, without one.
  EXPECT_EQ(step(65'000, Json{{"type", "finalize_ack"}}), A(at(65'000), "finalize_ack", "completed"));
  // A terminal status on a type outside the four is throttled.
  EXPECT_EQ(step(66'000, Json{{"type", "exit"}, {"status", "failed"}}), A(at(65'000), "finalize_ack", "completed"));
}

TEST_F(AgentEmit, ExactlySixTypesBumpTheActivityWatch) {
  // Holds the expected wakers separately from the list of types tried below, so that list can
  // include types which must stay silent, such as "error" and "stderr".
  const std::set<std::string> waking = {"exit", "stop", "finalize_ack", "provider_stop", "agent:lifecycle",
                                        "controller_stop_requested"};
  for (std::string type : {"exit", "stop", "finalize_ack", "provider_stop", "agent:lifecycle",
                           "controller_stop_requested", "message_delta", "error", "stderr", "tool_use",
                           "finalize_progress", "user_steer_requested", "watchdog:timeout"}) {
    // Subscribing afresh for each type keeps an earlier wake-up from being counted for a later
    // one. No run is admitted in this test, so waking does not depend on a journal row.
    auto subscription = registry->subscribe_activity();
    emit(Json{{"type", type}});
    EXPECT_EQ(subscription.has_changed(), waking.count(type) == 1) << type;
  }
  auto subscription = registry->subscribe_activity();
  // An event without any type must not wake the watch either.
  emit(Json{{"stream_seq", 1}});
  EXPECT_FALSE(subscription.has_changed());
}

TEST_F(AgentEmit, ApplyAndEmitDropsOutputOfATruncatedCallOnly) {
  admit("run-1", "node-1");
  auto run = agents::make_shared_run_state(run_context("run-1"), kStartMillis);
  {
    // The guard lives in its own block so that the state is unlocked before the calls below, which
    // need to lock it themselves. The 300,000-byte delta pushes t1 past the output bound, while t2
    // has no output yet.
    auto state = run->lock().value();
    agents::update_run_state_from_event(*state, Json{{"type", "tool_use"}, {"id", "t1"}}, kStartMillis);
    agents::update_run_state_from_event(*state, Json{{"type", "tool_use"}, {"id", "t2"}}, kStartMillis);
    agents::update_run_state_from_event(
        *state, Json{{"type", "tool_output_delta"}, {"id", "t1"}, {"delta", std::string(300'000, 'a')}}, kStartMillis);
  }
  agents::LiveRun live;
  live.pid = 1;
  live.run_state = run;
  ASSERT_TRUE(registry->register_live_run("node-1", std::move(live)));

  agents::apply_and_emit_agent_event(app, "node-1", Json{{"type", "tool_output_delta"}, {"id", "t1"}, {"delta", "b"}});
  EXPECT_TRUE(sent_events().empty());
  // The one row is the admission's: the dropped delta is kept out of the journal as well as the
  // sink.
  EXPECT_EQ(journal("run-1").size(), 1u);
  EXPECT_EQ(run->lock().value()->last_event_type, "tool_output_delta");  // only the setup's fold

  agents::apply_and_emit_agent_event(app, "node-1", Json{{"type", "tool_output_delta"}, {"id", "t2"}, {"delta", "ok"}});
  EXPECT_EQ(sent_events().size(), 1u);
  EXPECT_EQ(journal("run-1").size(), 2u);
  // Item 1 of the timeline is the call t2. Its output shows that the event was folded into the
  // live state as well as sent.
  EXPECT_EQ(run->lock().value()->timeline[1]["toolOutput"], "ok");

  // Without a live run state the event is only emitted.
  agents::apply_and_emit_agent_event(app, "node-2", Json{{"type", "controller_stop_requested"}});
  EXPECT_EQ(sent_events().back().payload["nodeId"], "node-2");
}

TEST_F(AgentEmit, TheForwardingRule) {
  // The rule is tested on a hand-made state. A call counts as truncated when the stored output of
  // one of its items contains the marker, and t1 has such an item followed by a short one.
  agents::AgentRunState state(run_context("r"), 0);
  state.timeline = {Json{{"type", "tool_use"}, {"toolUseId", "t1"}, {"toolOutput", std::string(tool_output::kMarker)}},
                    Json{{"type", "tool_use"}, {"toolUseId", "t1"}, {"toolOutput", "later, short"}},
                    Json{{"type", "tool_use"}, {"tool_use_id", "t2"}, {"toolOutput", "fine"}}};
  struct Case {
    Json event;
    bool forwarded;
  };
  // Both spellings of the call id are recognised. A toolUseId of 5 is not text and hides the "id"
  // beside it, so the event matches no call and is forwarded. A tool_result is forwarded even for
  // the truncated t1; only output deltas are held back.
  const std::vector<Case> cases = {
      {{{"type", "tool_output_delta"}, {"toolUseId", "t1"}, {"delta", "x"}}, false},  // any item of the call
      {{{"type", "tool_output_delta"}, {"tool_use_id", "t2"}, {"delta", "x"}}, true},
      {{{"type", "tool_output_delta"}, {"toolUseId", 5}, {"id", "t1"}}, true},  // the id is no text
      {{{"type", "tool_output_delta"}}, true},
      {{{"type", "tool_result"}, {"toolUseId", "t1"}}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(agents::should_forward_tool_output_event(state, c.event), c.forwarded) << c.event;
}

TEST_F(AgentEmit, TwoThreadsEmittingForOneRunLeaveNoGapOrDuplicate) {
  admit("run-1", "node-1");
  constexpr int kPerThread = 150;
  // Both threads emit for the same node through the same store, so taking the next sequence number
  // and inserting the row must not be interleaved.
  auto writer = [&](std::string name) {
    for (int i = 0; i < kPerThread; ++i) emit(Json{{"type", "message_delta"}, {"delta", name}});
  };
  std::thread a(writer, "a"), b(writer, "b");
  // Both threads must be joined before the journal is read, or the counts below would depend on
  // timing.
  a.join();
  b.join();
  auto rows = journal("run-1");
  // Two threads with 150 events each, plus the admission, give 301 rows numbered 1 to 301.
  ASSERT_EQ(rows.size(), size_t(2 * kPerThread + 1));
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].seq, int64_t(i + 1));
  // A set drops duplicates, so 300 entries mean 300 distinct numbers. With 2 as the lowest and 301
  // as the highest, there is no room for a gap.
  std::set<int64_t> emitted;
  for (const auto& event : sent_events()) emitted.insert(event.payload["event"]["seq"].get<int64_t>());
  EXPECT_EQ(emitted.size(), size_t(2 * kPerThread));
  EXPECT_EQ(*emitted.begin(), 2);
  EXPECT_EQ(*emitted.rbegin(), 2 * kPerThread + 1);
}

TEST_F(AgentEmit, AFailedJournalAppendIsLoggedAndTheEventStillSent) {
  admit("run-1", "node-1");
  // The trigger has to come after the admission, which writes a journal row itself and would be
  // refused too.
  ASSERT_TRUE(store->write([](db::Tx& tx) -> Status {
    return tx.conn().exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON agent_run_events BEGIN SELECT RAISE(FAIL, 'journal refused'); END");
  }));
  testing::internal::CaptureStderr();
  emit(Json{{"type", "message_delta"}, {"delta", "x"}, {"timestamp", 5}});
  // The log line must name the session, the event type and the database's own message, so that a
  // refused append can be traced.
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[RCSTRM] journal_append_failed session_id=node-1 event_type=message_delta err="),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("journal refused"), std::string::npos) << err;
  auto event = last_sent()["event"];
  EXPECT_EQ(event["timestamp"], 5);
  // No row was written, so no sequence number may be sent. The event goes out with its own
  // timestamp, as it does without a ledger row.
  EXPECT_FALSE(event.contains("seq"));
}

TEST_F(AgentEmit, ADeeplyNestedEventIsJournalledAndReplayedAsStoredText) {
  admit("run-1", "node-1");
  Json deep = Json::array();
  // Wrapping an empty array 700 times gives 701 nested arrays, enough to show that depth alone
  // does not stop an event from being journalled.
  for (int i = 0; i < 700; ++i) deep = Json::array({std::move(deep)});
  emit(Json{{"type", "provider_meta"}, {"meta", {{"deep", deep}}}});
  auto rows = journal("run-1");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].event_type, "provider_meta");
  // The stored text is compared with a fresh serialisation rather than parsed back, so the journal
  // must hold the event exactly as written.
  EXPECT_EQ(rows[1].payload, common::to_compact(Json{{"type", "provider_meta"}, {"meta", {{"deep", deep}}}}));
}

// A run's supervision journals, folds and unregisters with the store and run registry it was handed
// when the run started, without looking them up on the handle: this handle manages neither.
TEST_F(AgentEmit, ARunsSupervisionUsesTheStoreAndRegistryItWasHanded) {
  admit("run-1", "node-1");
  app::AppOptions options;
  options.dirs = platform::app_dirs_under(dir.path() / "bare");
  options.clock = clock;
  options.worker_threads = 1;
  // The bare handle's sink appends to the fixture's own list under the fixture's mutex, so
  // sent_events() sees what the supervision emits.
  options.event_sink = [this](std::string_view name, const Json& payload) {
    std::lock_guard lock(sent_mutex);
    sent.push_back({std::string(name), payload});
  };
  app::AppHandle bare(std::move(options));
  // These two checks guard the premise. If the handle did manage a store or registry, the test
  // could pass without using the ones handed over.
  ASSERT_EQ(bare.try_state<db::Store>(), nullptr);
  ASSERT_EQ(bare.try_state<agents::AgentState>(), nullptr);

  const uint32_t pid = 4'194'305;  // above any pid Linux hands out: the exit stops no group
  agents::LiveRun live;  // without a live state: the exit has nothing to finalise
  live.pid = pid;
  live.run_id = "run-1";
  ASSERT_TRUE(registry->register_live_run("node-1", live));
  auto run = std::make_shared<agents::RunSupervision>(bare, agents::RunDeps{store, registry, nullptr});
  run->node_id = "node-1";
  run->run_id = "run-1";
  run->pid = pid;
  // The test keeps its own pointer to the state, so it can still inspect what was folded after the
  // exit has unregistered the run.
  const agents::SharedRunState state =
      agents::make_shared_run_state(run_events_test::run_context("run-1"), kStartMillis);
  run->run_state = state;
  run->trace_id = "trace-1";
  // The test registered the live run itself, so it also fulfils the promise that announces the
  // registration, before any handler is called.
  run->registered.set_value();
  auto handlers = agents::supervision_handlers(run);
  // The first line parses as an event and keeps its type. The second is no JSON and is journalled
  // under "stdout".
  handlers.on_stdout_lines({R"({"type":"message_delta","delta":"hi"})", "plain"});
  handlers.on_stderr_line("warning");
  handlers.on_exit(fail(std::string("gone")));

  std::vector<std::string> types;
  for (const auto& row : journal("run-1")) types.push_back(row.event_type);
  // The "agent:lifecycle" row is the admission's event 1. The four after it come from the
  // handlers, in the order they were called.
  EXPECT_EQ(types, (std::vector<std::string>{"agent:lifecycle", "message_delta", "stdout", "stderr", "exit"}));
  auto sent = sent_events();
  // The admission wrote its row without going through this sink, so four events are sent, starting
  // at sequence 2.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].payload["event"]["seq"], 2);
  EXPECT_EQ(registry->session_pid("node-1").value(), std::nullopt);  // the exit unregistered it
  auto folded = state->lock();
  ASSERT_TRUE(folded);
  // The mark proves that the stdout handler reached the state handed to it and did more than emit.
  EXPECT_TRUE((**folded).latency_trace.marks.contains("native_first_stdout_line"));
}

}  // namespace
