// The set-up sequence on real stores: through the headless harness (a fresh process per start, as
// the application has) and once in-process through app_setup::run_setup.
#include "app/async_runtime.h"
#include "compose/setup.h"

#include <gtest/gtest.h>

#include <fstream>
#include <algorithm>
#include <sstream>

#include "db/store.h"
#include "support/failed_start.h"
#include "support/git_repo.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace {

namespace fs = std::filesystem;
using test_support::run_command;

// The lines of the set-up's own trace among everything a start printed (the git scheduler's own
// "[AGENT_WORKTREE]" lines are not the set-up's).
std::vector<std::string> trace_lines(const std::string& text) {
  // Tags are matched at the start of the line only. The worktree tag is a prefix of longer event
  // names too, so startup_reconcile.error and startup_reconcile.reclaimed pass, and the tests
  // below count on seeing them.
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    for (const char* tag : {"[Setup]", "[PERF][Setup]", "[AGENT_RECOVERY]", "[AGENT_WORKTREE] event=startup_reconcile",
                            "[LOGIN_PROFILE]"})
      if (line.starts_with(tag)) {
        lines.push_back(line);
        break;
      }
  return lines;
}

// The empty check is needed because all_of is true for an empty range; without it a missing
// number, fraction or log time would pass as digits.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "[PERF][Setup] MCP server started, total setup time: {n}[.{fraction}]{s|ms|µs|ns}", the number
// without leading zeros and the fraction without trailing ones.
bool is_total_time_line(const std::string& line) {
  const std::string prefix = "[PERF][Setup] MCP server started, total setup time: ";
  if (!line.starts_with(prefix)) return false;
  std::string_view rest = std::string_view(line).substr(prefix.size());
  // For "1.5ms" the unit starts at index 3, giving number "1.5", suffix "ms", whole "1" and
  // fraction "5". A line that ends in digits has no unit and is turned down next.
  size_t unit = rest.find_first_not_of("0123456789.");
  if (unit == std::string_view::npos) return false;
  std::string_view number = rest.substr(0, unit), suffix = rest.substr(unit);
  if (suffix != "s" && suffix != "ms" && suffix != "µs" && suffix != "ns") return false;
  // Without a dot, find returns npos and substr takes the entire number, which is how the size
  // comparison below recognises a value with no fraction.
  std::string_view whole = number.substr(0, number.find('.'));
  if (!all_digits(whole) || (whole.size() > 1 && whole.front() == '0')) return false;
  if (whole.size() == number.size()) return true;
  std::string_view fraction = number.substr(whole.size() + 1);
  // The digit check must come first: for "5.s" the fraction is empty and back() may not be called
  // on it. It also turns down a second dot, as in "1.2.3s", where the fraction would be "2.3".
  return all_digits(fraction) && fraction.back() != '0';
}

// One installation: a data directory (the store) and a log directory.
struct Installation {
  // Declared before data and logs because their initialisers use it, and members are initialised
  // in declaration order.
  test_support::TempDir root;
  fs::path data = root / "data";
  fs::path logs = root / "logs";

  Installation() { test_support::use_hermetic_git_env(); }

  // Creates the store's schema, then runs SQL on it with the sqlite3 program.
  void seed(const std::string& sql) const {
    // The opened store is a temporary, gone before sqlite3 and the harness use the same file. A
    // failed assertion in this helper returns from seed alone, not from the test that called it.
    ASSERT_TRUE(db::Store::open(data));
    auto result = run_command({"sqlite3", (data / "telemetry.db").string()}, sql);
    ASSERT_EQ(result.exit_code, 0) << result.err;
  }

  // Gives sqlite3's plain list output: columns joined by "|", a newline after each row, and NULL
  // as nothing. That is why a profile without a status message is expected as "p-ready|ready|".
  std::string query(const std::string& sql) const {
    return run_command({"sqlite3", (data / "telemetry.db").string(), sql}).out;
  }

  // Starts the harness: set-up, then the given mode (a one-shot command, or a session whose input
  // ends at once).
  test_support::CommandResult start(std::vector<std::string> mode = {"--session"}) const {
    std::vector<std::string> argv = {QB_INVOKE_PATH, "--data-dir", data.string()};
    argv.insert(argv.end(), mode.begin(), mode.end());
    return run_command(argv, {}, {{"QUILLBAY_LOG_DIR", logs.string()}}, root.path());
  }

  // A log that does not exist reads as an empty string, so a test sees missing lines rather than
  // an exception.
  std::string backend_log() const {
    std::ifstream in(logs / "backend.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST(SetupSequence, FirstStartCreatesTheStoreAndTracesOnlyItsOwnLines) {
  Installation app;
  auto started = app.start();
  ASSERT_EQ(started.exit_code, 0) << started.err;
  EXPECT_TRUE(fs::exists(app.data / "telemetry.db"));

  auto trace = trace_lines(started.err);
  ASSERT_EQ(trace.size(), 4u) << started.err;
  EXPECT_EQ(trace[0], "[Setup] Starting headless setup");
  EXPECT_EQ(trace[1], "[Setup] File logs: frontend=" + (app.logs / "frontend.log").string() +
                          " backend=" + (app.logs / "backend.log").string());
  EXPECT_EQ(trace[2], "[PERF][Setup] Starting MCP server...");
  EXPECT_TRUE(is_total_time_line(trace[3])) << trace[3];
  // Searches the entire output rather than the trace, since trace_lines would already have dropped
  // worktree lines of other kinds.
  for (const char* tag : {"[AGENT_RECOVERY]", "[AGENT_WORKTREE]", "[LOGIN_PROFILE]"})
    EXPECT_EQ(started.err.find(tag), std::string::npos) << tag;

  // backend.log holds the same lines in the same order, each behind its time prefix.
  std::string unprefixed;
  std::istringstream log_text(app.backend_log());
  for (std::string line; std::getline(log_text, line);) {
    // The first "] " closes the time prefix, not the tag behind it: in "[123] [Setup] x" it is at
    // index 4, the digits are the 3 characters from index 1, and the message starts at index 6.
    size_t close = line.find("] ");
    EXPECT_TRUE(line.starts_with("[") && close != std::string::npos && all_digits(line.substr(1, close - 1))) << line;
    unprefixed += line.substr(line.find("] ") + 2) + "\n";
  }
  // Filtered again because the log may hold lines other than the set-up's; the comparison is about
  // the set-up's lines and their order.
  auto logged = trace_lines(unprefixed);
  EXPECT_EQ(logged, trace);
}

// Interrupted runs and a profile left mid-check, through both front doors of the harness.
TEST(SetupSequence, InterruptedRunsAndCheckingProfilesEndReconciled) {
  const std::vector<std::vector<std::string>> doors = {{"--session"}, {"greet", R"({"name":"setup"})"}};
  for (const auto& door : doors) {
    // A new installation for each door, because a start rewrites the seeded rows and the second
    // door would find nothing left to reconcile.
    Installation app;
    // The three runs differ in what the start has to work with: run-live has a workspace,
    // run-spawning has none, and run-final still says running although its terminal status, final
    // persistence and cleanup are all recorded. Of the two profiles, only p-checking was left in
    // the middle of a check.
    app.seed(R"sql(
      INSERT INTO agent_run_ledger (run_id, user_node_id, assistant_node_id, workspace_id, worktree_path,
                                    agent_type, status, phase, started_at, updated_at)
      VALUES ('run-live', 'user-1', 'asst-live', 'w1', '/tmp/wt-live', 'codex', 'running', 'running', 100, 200),
             ('run-spawning', NULL, 'asst-spawning', NULL, NULL, 'bash', 'spawning', 'spawning', 100, 200);
      INSERT INTO agent_run_ledger (run_id, assistant_node_id, status, phase, started_at, updated_at,
                                    terminal_status, server_final_persisted, cleanup_completed)
      VALUES ('run-final', 'asst-final', 'running', 'running', 100, 200, 'completed', 1, 1);
      INSERT INTO login_profiles (id, provider, display_name, auth_type, status, created_at, updated_at)
      VALUES ('p-checking', 'codex', 'Codex', 'oauth', 'checking', 1, 1),
             ('p-ready', 'claude', 'Claude', 'api_key', 'ready', 1, 1);
    )sql");
    auto started = app.start(door);
    ASSERT_EQ(started.exit_code, 0) << door[0] << ": " << started.err;

    auto trace = trace_lines(started.err);
    ASSERT_EQ(trace.size(), 6u) << started.err;
    // The count takes in all three seeded runs, run-final included, although the ledger query
    // below finds that one completed and cleaned.
    EXPECT_EQ(trace[2], "[AGENT_RECOVERY] event=startup_reconcile classified_needs_user_action count=3");
    EXPECT_EQ(trace[3], "[LOGIN_PROFILE] event=startup_reconcile reset_orphaned_checking count=1");
    EXPECT_EQ(trace[4], "[PERF][Setup] Starting MCP server...");
    EXPECT_TRUE(is_total_time_line(trace[5])) << trace[5];

    EXPECT_EQ(app.query("SELECT run_id, status, phase FROM agent_run_ledger ORDER BY run_id"),
              "run-final|completed|cleaned\n"
              "run-live|needs_user_action|needs_user_action\n"
              "run-spawning|needs_user_action|needs_user_action\n");
    // Only the run with a workspace gets its failed assistant node.
    EXPECT_EQ(app.query("SELECT id, status, workspace_id FROM local_nodes"), "asst-live|failed|w1\n");
    EXPECT_EQ(app.query("SELECT id, status, status_message FROM login_profiles ORDER BY id"),
              "p-checking|unchecked|Previous sign in or account check was interrupted. Re-check or reconnect "
              "this account.\np-ready|ready|\n");
  }
}

TEST(SetupSequence, AFailingReclaimIsLoggedAndTheOtherRepositoriesAndSetupGoOn) {
  Installation app;
  // git cannot list the branches of a repository whose packed-refs is a directory.
  test_support::GitRepo broken(app.root / "broken");
  broken.commit_empty("first");
  fs::create_directory(broken / ".git" / "packed-refs");
  test_support::GitRepo healthy(app.root / "healthy");
  healthy.commit_empty("first");
  // Both runs are already completed and cleaned, so no recovery line joins the trace and its size
  // stays at five: the usual four lines and one error. The rows matter here for the repository
  // paths they name.
  app.seed("INSERT INTO agent_run_ledger (run_id, assistant_node_id, repo_path, status, phase, started_at, updated_at,"
           " terminal_status, server_final_persisted, cleanup_completed) VALUES"
           " ('r1', 'a1', '" + broken.path().string() + "', 'completed', 'cleaned', 1, 1, 'completed', 1, 1),"
           " ('r2', 'a2', '" + healthy.path().string() + "', 'completed', 'cleaned', 1, 1, 'completed', 1, 1);");

  auto started = app.start();
  ASSERT_EQ(started.exit_code, 0) << started.err;
  auto trace = trace_lines(started.err);
  ASSERT_EQ(trace.size(), 5u) << started.err;
  const std::string prefix = "[AGENT_WORKTREE] event=startup_reconcile.error repo=" + broken.path().string() + " err=";
  EXPECT_TRUE(trace[2].starts_with(prefix)) << trace[2];
  // The text after the prefix comes from git, so the test asks only that it mentions the path at
  // fault and not for exact wording.
  EXPECT_NE(trace[2].find("packed-refs"), std::string::npos) << trace[2];
  // Sought in the full output because this line belongs to the git scheduler and is absent from
  // the trace. It shows that the healthy repository was still handled although the broken one
  // failed.
  EXPECT_NE(started.err.find("repo=" + healthy.path().string() + " operation=worktree_reconcile ok=true"),
            std::string::npos);
  EXPECT_EQ(trace[3], "[PERF][Setup] Starting MCP server...");
  EXPECT_TRUE(is_total_time_line(trace[4])) << trace[4];
}

TEST(SetupSequence, WorktreesReclaimedInEveryRepositoryAreTotalledInOneLine) {
  Installation app;
  // Grows over both calls of the lambda, with a comma before every tuple but the first, so a
  // single INSERT carries all five runs.
  std::string rows;
  auto repo_with_finished_runs = [&](const char* name, std::vector<std::string> nodes) {
    test_support::GitRepo repo(app.root / name);
    repo.commit_empty("first");
    for (const std::string& node : nodes) {
      // The branch name is built from the same node id that the row stores as assistant_node_id:
      // n1 gets branch quillbay/n1 and run run-n1. The row ends with cleanup_completed 0, which
      // leaves the run to be reclaimed by the start.
      repo.git({"branch", "quillbay/" + node});
      rows += std::string(rows.empty() ? "" : ",") + "('run-" + node + "', '" + node + "', '" + repo.path().string() +
              "', 'completed', 'terminal', 1, 1, 'completed', 1, 0)";
    }
  };
  repo_with_finished_runs("two", {"n1", "n2"});
  repo_with_finished_runs("three", {"n3", "n4", "n5"});
  app.seed("INSERT INTO agent_run_ledger (run_id, assistant_node_id, repo_path, status, phase, started_at, updated_at,"
           " terminal_status, server_final_persisted, cleanup_completed) VALUES " + rows + ";");

  auto started = app.start();
  ASSERT_EQ(started.exit_code, 0) << started.err;
  auto trace = trace_lines(started.err);
  ASSERT_EQ(trace.size(), 5u) << started.err;
  // Two runs in one repository and three in the other give 5; a line for each repository would
  // also break the trace size above.
  EXPECT_EQ(trace[2], "[AGENT_WORKTREE] event=startup_reconcile.reclaimed count=5");
  EXPECT_EQ(app.query("SELECT count(*) FROM agent_run_ledger WHERE cleanup_completed = 1"), "5\n");
}

// A journal event nested far deeper than any parse accepts is skipped by the timeline repair (as
// an event that does not parse), never walked: the start goes on and repairs the node from the rest.
TEST(SetupSequence, AJournalEventNestedTooDeepToParseDoesNotStopTheStart) {
  Installation app;
  // hex(zeroblob(100000)) is 100000 pairs of "00", and each pair becomes one bracket, so the first
  // payload is 100000 "[" followed by 100000 "]". The brackets balance, which leaves depth as the
  // only reason not to parse it. The second event is an ordinary one for the same node.
  app.seed(R"sql(
    INSERT INTO local_nodes (id, workspace_id, role, payload_json, execution_data_json, created_at, updated_at,
                             local_updated_at)
    VALUES ('asst', 'w1', 'assistant', '{"content":"done"}', '{}', 't', 't', 1);
    INSERT INTO agent_run_events (run_id, assistant_node_id, seq, event_type, payload, timestamp) VALUES
      ('run', 'asst', 1, 'tool_use', replace(hex(zeroblob(100000)), '00', '[') ||
                                     replace(hex(zeroblob(100000)), '00', ']'), 1),
      ('run', 'asst', 2, 'tool_use', '{"type":"tool_use","toolName":"shell","toolUseId":"u1"}', 1);
  )sql");
  auto started = app.start();
  ASSERT_EQ(started.exit_code, 0) << started.err;
  auto trace = trace_lines(started.err);
  EXPECT_NE(std::find(trace.begin(), trace.end(), "[AGENT_RECOVERY] event=startup_reconcile.legacy_local_timelines count=1"),
            trace.end())
      << started.err;
  // The node started with '{}' and no timeline, so the single entry comes from the second event.
  EXPECT_EQ(app.query("SELECT json_array_length(execution_data_json, '$.timeline') FROM local_nodes"), "1\n");
}

TEST(SetupSequence, AStoreThatCannotBeOpenedEndsTheStartBeforeAnyService) {
  Installation app;
  std::ofstream(app.data) << "a file where the data directory belongs";
  // Opened here first to learn the error text, which the harness must then repeat behind "Failed
  // to setup app: ". Comparing with the live text avoids fixing the store's wording in this test.
  auto opening = db::Store::open(app.data);
  ASSERT_FALSE(opening);

  for (const std::vector<std::string>& door : {std::vector<std::string>{"--session"}, {"greet", R"({"name":"x"})"}}) {
    auto started = app.start(door);
    EXPECT_NE(started.exit_code, 0);
    EXPECT_TRUE(test_support::ends_with_failure_then_shutdown(started.err, "Failed to setup app: " + opening.error()))
        << started.err;
    // Nothing on standard output means that neither door answered anything, not even the greet
    // command.
    EXPECT_EQ(started.out, "");
    auto trace = trace_lines(started.err);
    // The folders that cannot be made private are reported; beyond them, the start line and the
    // file-logs line only.
    std::erase_if(trace, [](const std::string& line) { return line.starts_with("[Setup] event=private_folder.failed"); });
    ASSERT_EQ(trace.size(), 2u) << started.err;
    EXPECT_EQ(trace[0], "[Setup] Starting headless setup");
  }
}

TEST(SetupSequence, ARecoveryStepThatFailsEndsTheStartBeforeAnyService) {
  Installation app;
  // The row goes in before the trigger exists, and the trigger fires on updates only. The run has
  // to be one that recovery will change: a row trigger does not fire when no row is updated, and
  // the start would then go through. RAISE(ABORT) makes its message the statement's error, which
  // is the text expected below.
  app.seed(R"sql(
    INSERT INTO agent_run_ledger (run_id, assistant_node_id, status, phase, started_at, updated_at)
    VALUES ('run-live', 'asst-live', 'running', 'running', 1, 1);
    CREATE TRIGGER refuse_ledger_updates BEFORE UPDATE ON agent_run_ledger
    BEGIN SELECT RAISE(ABORT, 'ledger is read-only in this test'); END;
  )sql");
  auto started = app.start();
  EXPECT_NE(started.exit_code, 0);
  EXPECT_TRUE(
      test_support::ends_with_failure_then_shutdown(started.err, "Failed to setup app: ledger is read-only in this test"))
      << started.err;
  // The start line and the file-logs line; a third would mean that set-up went on to the server.
  EXPECT_EQ(trace_lines(started.err).size(), 2u) << started.err;
}

// The front door's own call: the store becomes managed state and the trace ends with the total.
TEST(SetupSequence, RunSetupInProcessManagesTheStore) {
  Installation installation;
  // Set before run_setup so that the in-process logs go under the temporary root. It stays set for
  // this process, while the harness starts pass their own value.
  setenv("QUILLBAY_LOG_DIR", installation.logs.c_str(), 1);
  app::AppHandle app = test_support::make_test_app(installation.data);

  // The capture surrounds run_setup alone and ends before the first assertion, so a failing check
  // can neither leave standard error captured nor lose its own message.
  testing::internal::CaptureStderr();
  auto status = app_setup::run_setup(app, {.shell_name = "test shell", .register_updater = {}, .events = {}});
  std::string printed = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(app.try_state<db::Store>());
  auto trace = trace_lines(printed);
  ASSERT_EQ(trace.size(), 4u) << printed;
  // The shell name given to run_setup is placed in the start line, where the harness shows
  // "headless".
  EXPECT_EQ(trace[0], "[Setup] Starting test shell setup");
  EXPECT_TRUE(is_total_time_line(trace[3])) << trace[3];

  // A failing updater registration ends set-up before logging starts.
  app::AppHandle second = test_support::make_test_app(installation.root / "other");
  auto refused = app_setup::run_setup(
      second, {.shell_name = "x", .register_updater = [] { return fail("no updater"); }, .events = {}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "no updater");
  // The second application has its own data directory and handle, so a store found here could not
  // be left over from the first set-up.
  EXPECT_FALSE(second.try_state<db::Store>());
  app.stop_services();  // background services hold the application until stopped
  // Comes after the services are stopped, since they still hold the application. The second
  // application was refused before it had a store, so only its runtime is shut down.
  app.runtime().shutdown();
  second.runtime().shutdown();
}

}  // namespace
