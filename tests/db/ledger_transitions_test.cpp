/*
 * Checks what each later write does to the row of a run that has already been admitted: changes of
 * phase, finalizing, the output commit, clean-up, requests for user action and the attempt
 * counters. Most of it is one table whose cases hold a starting state, a list of calls and the
 * fields expected at the end. The calls are stored as functions on a transaction, and each runs in
 * a write of its own, so the order within a case is part of what is tested. Two smaller tests
 * cover the same writes on a node without a row, and the texts that count as a terminal status.
 */
#include <gtest/gtest.h>

#include <functional>

#include "ledger_fixture.h"

using common::OrderedJson;
using ledger_test::has_fields;

class LedgerTransitions : public ledger_test::LedgerFixture {};

// Each case starts from an admitted run with the given columns set, applies its calls in order
// (each one second after the last) and checks the listed fields afterwards.
TEST_F(LedgerTransitions, TableOfRowBeforeCallsAndRowAfter) {
  using db::RunPhase;
  using db::RunStatus;
  using Call = std::function<Status(db::Tx&)>;
  // Returns a call to be run later. The inner lambda must capture by value, because the arguments
  // are gone by the time the loop runs it.
  auto phase = [](RunStatus s, RunPhase p, std::optional<std::string> reason) -> Call {
    return [=](db::Tx& tx) { return db::ledger::update_agent_run_phase(tx, "n", s, p, reason); };
  };
  auto finalized = [](RunStatus s, bool server, std::optional<std::string> sha) -> Call {
    return [=](db::Tx& tx) { return db::ledger::mark_agent_run_finalized(tx, "n", s, server, sha); };
  };
  auto output_commit = [](std::string sha) -> Call {
    return [=](db::Tx& tx) { return db::ledger::record_agent_run_output_commit(tx, "n", sha); };
  };
  // Takes no arguments, so this is a call itself and is listed without parentheses, unlike the
  // makers around it.
  Call cleaned = [](db::Tx& tx) { return db::ledger::mark_agent_run_cleanup_completed(tx, "n"); };
  auto needs_user = [](std::string reason) -> Call {
    return [=](db::Tx& tx) { return db::ledger::mark_agent_run_needs_user_action(tx, "n", reason); };
  };
  Call cleanup_attempt = [](db::Tx& tx) { return db::ledger::increment_agent_run_cleanup_attempt(tx, "n"); };
  Call finalize_attempt = [](db::Tx& tx) { return db::ledger::increment_agent_run_finalize_attempt(tx, "n"); };

  struct Case {
    const char* name;
    const char* before;  // SET clause applied to the admitted row, or ""
    std::vector<Call> calls;
    // Only the fields a case is about; the loop adds the two times, and fields left out are not
    // checked.
    OrderedJson after;
  };
  // Several cases turn on what an earlier call left behind. Finalizing as failed and then as
  // completed gives status completed but terminalStatus failed, since only the first is kept
  // there. A clean-up that comes first leaves the phase at cleaned, and the later finalizing does
  // not put it back to terminal. Counters add to the stored value: two clean-up attempts on 3 give
  // 5.
  const Case cases[] = {
      {"phase without reason keeps the stored one", "failure_reason = 'old'",
       {phase(RunStatus::failed_spawn, RunPhase::failed_spawn, std::nullopt)},
       {{"status", "failed_spawn"}, {"phase", "failed_spawn"}, {"failureReason", "old"}}},
      {"phase with reason replaces it", "failure_reason = 'old'", {phase(RunStatus::failed_setup, RunPhase::failed_setup, "new")},
       {{"failureReason", "new"}}},
      {"first terminal status sticks; completed clears both reasons",
       "failure_reason = 'boom', needs_user_action_reason = 'look'",
       {finalized(RunStatus::failed, false, std::nullopt), finalized(RunStatus::completed, false, std::nullopt)},
       {{"status", "completed"}, {"terminalStatus", "failed"}, {"phase", "terminal"}, {"failureReason", nullptr},
        {"needsUserActionReason", nullptr}}},
      {"other statuses keep the reasons", "failure_reason = 'boom', needs_user_action_reason = 'look'",
       {finalized(RunStatus::cancelled, false, std::nullopt)},
       {{"status", "cancelled"}, {"terminalStatus", "cancelled"}, {"failureReason", "boom"},
        {"needsUserActionReason", "look"}}},
      {"server flag only rises", "", {finalized(RunStatus::completed, true, std::nullopt), finalized(RunStatus::completed, false, std::nullopt)},
       {{"serverFinalPersisted", true}}},
      {"finalizing without a commit keeps the stored one", "output_commit_sha = 'abc'",
       {finalized(RunStatus::completed, false, std::nullopt)}, {{"outputCommitSha", "abc"}}},
      {"finalizing with a commit replaces it", "output_commit_sha = 'abc'", {finalized(RunStatus::completed, false, "def")},
       {{"outputCommitSha", "def"}}},
      {"recording the output commit replaces it", "output_commit_sha = 'abc'", {output_commit("fff")},
       {{"outputCommitSha", "fff"}}},
      {"clean-up before finalisation gives phase cleaned", "", {cleaned, finalized(RunStatus::completed, false, std::nullopt)},
       {{"phase", "cleaned"}, {"cleanupCompleted", true}, {"status", "completed"}}},
      {"finalisation then clean-up keeps the status", "", {finalized(RunStatus::failed, false, std::nullopt), cleaned},
       {{"phase", "cleaned"}, {"status", "failed"}, {"terminalStatus", "failed"}}},
      {"clean-up clears the needs-user-action reason only", "status = 'needs_user_action', needs_user_action_reason = 'x'",
       {cleaned}, {{"status", "needs_user_action"}, {"needsUserActionReason", nullptr}}},
      {"needs user action after finalisation keeps terminal status", "",
       {finalized(RunStatus::completed, false, std::nullopt), needs_user("stuck")},
       {{"status", "needs_user_action"}, {"phase", "needs_user_action"}, {"terminalStatus", "completed"},
        {"needsUserActionReason", "stuck"}}},
      {"counters advance in the database", "cleanup_attempt_count = 3",
       {cleanup_attempt, cleanup_attempt, finalize_attempt}, {{"cleanupAttemptCount", 5}, {"finalizeAttemptCount", 1}}},
      {"a write that changes nothing else still stamps updated_at", "failure_reason = 'same'",
       {phase(RunStatus::accepted, RunPhase::accepted, "same")}, {{"status", "accepted"}, {"failureReason", "same"}}},
  };

  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case moved the clock on, and the expected startedAt is the fixed start time.
    clock->set_unix_millis(kStartMillis);
    // Every case reuses node "n": clear the previous case's row and journal first.
    exec("DELETE FROM agent_run_ledger");
    exec("DELETE FROM agent_run_events");
    // Node "n" is never added to local_nodes, which admission accepts. Each case gets a new run
    // id: r0, r1 and so on.
    admit("r" + std::to_string(i++), "n");
    // Tests the first character, so a case without a starting state skips the update, which would
    // be invalid SQL with nothing after SET. The direct update leaves updated_at alone.
    if (*c.before) exec(std::string("UPDATE agent_run_ledger SET ") + c.before);
    for (const auto& call : c.calls) {
      // Moves on before each call, so each write has a second of its own to stamp.
      clock->advance_millis(1000);
      auto status = store->write(call);
      // A failed call ends the whole table and not just this case; the trace above names the case.
      ASSERT_TRUE(status) << status.error();
    }
    // The table is const, so the times go into a copy.
    OrderedJson after = c.after;
    // Each call must stamp the time, even one that changes nothing else. With three calls the last
    // runs at the start plus 3 seconds, which is the value expected here.
    after["updatedAt"] = kStart + static_cast<int64_t>(c.calls.size());
    after["startedAt"] = kStart;
    EXPECT_TRUE(has_fields(row_json("n"), after));
  }
}

// These writes find the row by its node, and finding none is not an error. A caller therefore
// cannot tell from the result whether a row was changed.
TEST_F(LedgerTransitions, NodeWithoutRowIsASuccessfulNoOp) {
  EXPECT_TRUE(write(db::ledger::update_agent_run_phase, "ghost", db::RunStatus::running, db::RunPhase::running, "r"));
  EXPECT_TRUE(write(db::ledger::mark_agent_run_finalized, "ghost", db::RunStatus::completed, true, "sha"));
  EXPECT_TRUE(write(db::ledger::record_agent_run_output_commit, "ghost", "sha"));
  EXPECT_TRUE(write(db::ledger::mark_agent_run_cleanup_completed, "ghost"));
  EXPECT_TRUE(write(db::ledger::mark_agent_run_needs_user_action, "ghost", "why"));
  EXPECT_TRUE(write(db::ledger::increment_agent_run_cleanup_attempt, "ghost"));
  EXPECT_TRUE(write(db::ledger::increment_agent_run_finalize_attempt, "ghost"));
  // None of the calls may create a row either; that is left to admission and the upsert.
  EXPECT_EQ(count("agent_run_ledger"), 0);
}

// Needs no store, so it is a plain test without the fixture.
TEST(LedgerRunStatus, TerminalStatusTextsAreComparedExactly) {
  for (std::string_view status : {"error", "failed", "completed", "cancelled", "failed_setup", "failed_spawn",
                                  "failed_runtime", "failed_finalization"})
    EXPECT_TRUE(db::is_terminal(status)) << status;
  // A capital letter or a leading space is enough to make a text not terminal. needs_user_action
  // and finalizing are on this side too, so a run in either state does not count as ended.
  for (std::string_view status : {"running", "unknown", "needs_user_action", "finalizing", "Completed", " completed",
                                  "accepted", ""})
    EXPECT_FALSE(db::is_terminal(status)) << status;
}
