/*
 * Tests the recovery of launches whose launcher stopped before finishing. Rows are seeded in the
 * state a dead launcher leaves behind, a recovery pass runs against them with a recording starter,
 * and the tests then compare the log lines, the captured launch intents and the row statuses. A
 * pass takes expired rows, relaunches them or answers them from an existing run, and logs those it
 * cannot read. Further tests resume a single row through the service, check the escaping of log
 * values, and run the real timed loop until the application stops its services.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "launch/launch_recovery.h"
#include "launch_service_fixture.h"
#include "log/logging.h"
#include "support/log_fixture.h"

namespace {

using agent_launch::AgentLaunchResponse;
using common::Json;
using launch_test::launchable_request_json;
using launch_test::other_message_json;
using test_support::eventually;

// Passes are called directly with the fixture's seams, so most tests need neither a timer nor a
// real agent process. The starter records each intent it receives instead.
class Recovery : public launch_test::LaunchService {
 protected:
  // One pass as the loop runs it, its lines collected.
  std::vector<std::string> pass(uint32_t limit = 32) {
    // The callback copies each line, because a string_view may not outlive the call that hands it
    // over.
    std::vector<std::string> lines;
    agent_launch::run_launch_recovery_pass(*app, {store, seams()}, limit,
                                           [&](std::string_view line) { lines.emplace_back(line); });
    return lines;
  }

  // A launch whose launcher died after its claim: the row "preparing" with a lapsed lease.
  void seed_abandoned(const Json& request, const std::string& expires_sql = std::to_string(kStartSeconds - 1)) {
    // The expiry is SQL text rather than a number, so a test can also pass an expression or NULL.
    // One second before kStartSeconds counts as lapsed, while the first test's five seconds after
    // it does not.
    seed_row(request, "preparing", expires_sql, stored_record(request));
  }

  std::string identity() { return scalar("SELECT value FROM local_app_kv WHERE key = 'local_user_id'"); }
};

// The stored text "{}" is no valid request, so reading this row would produce a failure line. The
// empty log therefore shows that the unexpired lease kept the row out of the pass.
TEST_F(Recovery, APassWithNothingExpiredReadsNeitherIdentityNorTokenAndLogsNothing) {
  seed_row(launchable_request_json(), "preparing", std::to_string(kStartSeconds + 5), "{}");
  EXPECT_TRUE(pass().empty());
  EXPECT_EQ(identity(), "<none>");
  EXPECT_EQ(token_reads, 0);
}

// Relaunched, answered from its run, and unreadable rows in one pass: the unreadable one is logged
// (and again at the next pass, while it stays expired), the two others are counted.
TEST_F(Recovery, APassSettlesWhatItCanAndLogsTheRest) {
  Json relaunched = launchable_request_json();
  // The stored trace and user must not reach the relaunch: the intent checked below carries the
  // installation's identity and no trace id.
  relaunched["traceId"] = "stored-trace";
  relaunched["currentUserId"] = "someone";
  seed_abandoned(relaunched);
  Json with_run = other_message_json("2");
  seed_abandoned(with_run);
  // A run for this request is already in the ledger, so the launch did get through. The row is
  // settled as accepted and nothing is started a second time.
  seed_ledger("run-2", "a2", "running");
  Json broken = other_message_json("3");
  // A NULL lease counts as expired, so this row is picked up at once, in status "starting" as well
  // as "preparing".
  seed_row(broken, "starting", "NULL", "not json");
  mcp_token = "mcp-token";

  // The workspace is the user's, whoever the installation's user is.
  exec("UPDATE local_workspaces SET user_id = NULL WHERE id = 'w1'");
  auto lines = pass();
  // Three rows give two lines: one failure, and one total for the two that were settled.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("[AGENT_LAUNCH_RECOVERY] event=request.failed request_id=composer:a3 "
                                   "err=Stored launch request is invalid: "))
      << lines[0];
  EXPECT_EQ(lines[1], "[AGENT_LAUNCH_RECOVERY] event=batch.recovered count=2");

  // One call for three rows: only composer:a1 was really launched.
  ASSERT_EQ(starter->calls(), 1u);
  const auto& intent = starter->intents[0];
  EXPECT_EQ(intent.run_id, "run-1");
  EXPECT_EQ(intent.auth_token, "mcp-token");
  EXPECT_EQ(intent.current_user_id, identity());
  EXPECT_EQ(intent.trace_id, std::nullopt);
  EXPECT_EQ(row("composer:a1")->status, "accepted");
  EXPECT_EQ(row("composer:a2")->status, "accepted");
  EXPECT_EQ(row("composer:a3")->status, "starting");

  // The accepted rows are finished and no longer listed. With nothing recovered, the pass writes
  // no batch line, not even a count of 0.
  lines = pass();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[AGENT_LAUNCH_RECOVERY] event=request.failed request_id=composer:a3 "))
      << lines[0];
  EXPECT_EQ(starter->calls(), 1u);
}

TEST_F(Recovery, WithoutATokenTheRelaunchCarriesAnEmptyOne) {
  Json request = launchable_request_json();
  seed_abandoned(request);
  exec("UPDATE local_workspaces SET user_id = NULL WHERE id = 'w1'");
  EXPECT_EQ(pass(), (std::vector<std::string>{"[AGENT_LAUNCH_RECOVERY] event=batch.recovered count=1"}));
  // at(0) throws when no intent was recorded, so a missing relaunch shows up as a test failure.
  EXPECT_EQ(starter->intents.at(0).auth_token, "");
}

TEST_F(Recovery, APassTakesTheLeastRecentlyUpdatedRowsUpToItsLimit) {
  exec("UPDATE local_workspaces SET user_id = NULL WHERE id = 'w1'");
  for (int n : {2, 3, 4}) {
    Json request = other_message_json(std::to_string(n));
    seed_abandoned(request);
    // 10 - n reverses the order of seeding: request 2 gets 8, request 3 gets 7 and request 4 gets
    // 6. With a limit of 2 the first pass takes 4 and 3, leaving 2 for the next pass.
    exec("UPDATE agent_launch_requests SET updated_at = ?1 WHERE request_id = ?2", int64_t{10 - n},
         request["requestId"].get<std::string>());
  }
  EXPECT_EQ(pass(2), (std::vector<std::string>{"[AGENT_LAUNCH_RECOVERY] event=batch.recovered count=2"}));
  EXPECT_EQ(row("composer:a2")->status, "preparing");
  EXPECT_EQ(pass(2), (std::vector<std::string>{"[AGENT_LAUNCH_RECOVERY] event=batch.recovered count=1"}));
  EXPECT_EQ(row("composer:a2")->status, "accepted");
}

// The identity is needed for each relaunch, so it is read before a row is claimed. With its table
// gone the whole pass ends in a single batch.failed line, and the row stays as it was for a later
// pass.
TEST_F(Recovery, APassThatCannotReadTheIdentityTouchesNoRow) {
  seed_abandoned(launchable_request_json());
  seed("DROP TABLE local_app_kv");
  auto lines = pass();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[AGENT_LAUNCH_RECOVERY] event=batch.failed err=")) << lines[0];
  EXPECT_EQ(row("composer:a1")->status, "preparing");
  EXPECT_EQ(starter->calls(), 0u);
}

// One row as recovery resumes it, in the situations a listing can go stale in.
TEST_F(Recovery, ResumingOneRow) {
  auto resume = [&](const std::string& id, const std::string& workspace, std::optional<std::string> thread = {}) {
    return service().resume_existing(id, workspace, thread, "tok", "me", std::nullopt);
  };
  const Json request = launchable_request_json();
  // The lease still has 30 seconds to run, as if another launcher had renewed it after recovery
  // made its list.
  seed_row(request, "preparing", std::to_string(kStartSeconds + 30), stored_record(request));

  // A wrong workspace and a wrong thread give the same message. The first call passes no thread,
  // so there the workspace alone decides.
  EXPECT_EQ(resume("composer:a1", "w2").error(), "Launch request composer:a1 belongs to a different thread.");
  EXPECT_EQ(resume("composer:a1", "w1", "t2").error(), "Launch request composer:a1 belongs to a different thread.");
  // A row that has vanished is no error: the result succeeds and holds an empty optional. Callers
  // have to check both levels, as the snapshot below does.
  auto gone = resume("missing", "w1");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);

  // Renewed since the listing: answered from the row, nothing launched.
  auto snapshot = resume("composer:a1", "w1", "t1");
  ASSERT_TRUE(snapshot && *snapshot) << (snapshot ? "none" : snapshot.error());
  const AgentLaunchResponse& answer = **snapshot;
  EXPECT_EQ(answer.initial_status, "preparing");
  EXPECT_EQ(answer.run_id, "run-1");
  EXPECT_TRUE(answer.existing);
  EXPECT_EQ(answer.pid, std::nullopt);
  EXPECT_EQ(answer.worktree_path, std::nullopt);
  EXPECT_EQ(starter->calls(), 0u);
  // Resuming did not claim the row; the lease still belongs to the launcher that holds it.
  EXPECT_EQ(row("composer:a1")->lease_owner, "earlier-launcher");
}

TEST_F(Recovery, LogValuesCannotStartALineOfTheirOwn) {
  Json request = launchable_request_json();
  // Written out raw, this id would end the failure line and begin a second one that looks like a
  // genuine batch report. The expected text holds a backslash and an n in place of the line break.
  request["requestId"] = "7\n[AGENT_LAUNCH_RECOVERY] event=batch.recovered count=99";
  seed_row(request, "preparing", "NULL", "bad\r\njson");
  auto lines = pass();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find('\n'), std::string::npos);
  EXPECT_TRUE(lines[0].starts_with(
      "[AGENT_LAUNCH_RECOVERY] event=request.failed request_id=7\\n[AGENT_LAUNCH_RECOVERY] event=batch.recovered "
      "count=99 err=Stored launch request is invalid: "))
      << lines[0];

  // Tab, carriage return and line feed get their short escapes, other control characters their
  // code point in hex, U+0085 included. Ordinary non-ASCII text such as é passes unchanged.
  // Backslashes are doubled so that an escape cannot be confused with text that merely looks like
  // one.
  const std::pair<std::string, std::string> cases[] = {
      {"plain text, é", "plain text, é"},
      {"a\tb\rc\n", "a\\tb\\rc\\n"},
      {std::string("nul\0", 4) + "\x1b\x7f", "nul\\u{0}\\u{1b}\\u{7f}"},
      {"next\xc2\x85line", "next\\u{85}line"},
      {"back\\slash", "back\\\\slash"},
  };
  for (const auto& [raw, escaped] : cases) EXPECT_EQ(agent_launch::escape_log_value(raw), escaped) << raw;
}

// The loop itself: passes keep coming (an unreadable row is logged at every pass) until the
// application stops its services; then no pass runs.
TEST_F(Recovery, TheLoopRunsPassesUntilTheServicesStop) {
  const auto& logs = log_test::fresh_log_dir();
  // Logging has to be set up before the loop starts, since the test can observe its passes only
  // through the log file.
  ASSERT_TRUE(logging::init_logging(app->log_context()));
  seed_row(launchable_request_json(), "preparing", "NULL", "not json");
  agent_launch::start_agent_launch_recovery(*app, {store, {}}, {.first_delay = std::chrono::milliseconds(0),
                                                   .period = std::chrono::milliseconds(20),
                                                   .batch_limit = 32});
  auto failures = [&] {
    std::string text = log_test::read_file(logs / "backend.log");
    size_t count = 0;
    for (size_t at = text.find("event=request.failed"); at != std::string::npos;
         at = text.find("event=request.failed", at + 1))
      ++count;
    return count;
  };
  // One failure line comes from each pass over the unreadable row, so three of them prove that the
  // loop repeats and goes on after a failure.
  EXPECT_TRUE(eventually([&] { return failures() >= 3; }));
  app->stop_services();
  // Counted after stop_services has returned. The 100 ms wait covers five periods of 20 ms, so a
  // loop that was still alive would add lines and break the equality.
  const size_t stopped_at = failures();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(failures(), stopped_at);
}

}  // namespace
