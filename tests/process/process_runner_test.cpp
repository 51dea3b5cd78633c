#include "process/process_runner.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>

#include "support/process_probe.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using process_runner::CommandOutputError;
using Kind = CommandOutputError::Kind;

struct RunCase {
  const char* name;
  std::string program;  // "/bin/sh" runs script
  std::string script;
  std::chrono::milliseconds timeout;
  // Expected outcome: a status text with both outputs, or an error message.
  std::optional<std::string> status_text;
  std::string out;
  std::string err;
  std::string message;
  // Upper bounds tell a child that was stopped (or that ended) from one waited for: they sit below
  // the 30 s the scripts would sleep and the 60 s deadlines, and well above what a busy machine takes.
  std::chrono::milliseconds min_elapsed{0};
  std::chrono::milliseconds max_elapsed{15'000};
};

// Scripts note their process group leader's pid in $GROUP_FILE so that the test can check that
// nothing of the group is left once the call returns. A script that must print, set a trap or exit
// before its deadline gets two seconds for it, which a busy machine's shell needs at most; the stop
// that follows a deadline takes up to the two seconds' grace more.
const RunCase kRunCases[] = {
    {"ExitsAtOnceSilently", "/bin/sh", "exit 0", 60s, "exit status: 0", "", "", ""},
    {"ExitCodeAndBothStreams", "/bin/sh", "printf out; printf err >&2; exit 3", 60s, "exit status: 3", "out", "err",
     ""},
    {"DiesOfASignal", "/bin/sh", "kill -9 $$", 60s, "signal: 9 (SIGKILL)", "", "", ""},
    {"ZeroTimeoutStopsAtOnce", "/bin/sh", "echo $$ > \"$GROUP_FILE\"; exec sleep 30", 0ms, {}, "", "",
     "Probe timed out after 0ms. stderr="},
    // SIGTERM ends it: a kill after the grace would come 4 s after the start.
    {"ObeysTermAndTrimsStderr", "/bin/sh",
     "echo $$ > \"$GROUP_FILE\"; printf 'lost\\n'; printf '  word\\n' >&2; exec sleep 30", 2000ms, {}, "", "",
     "Probe timed out after 2000ms. stderr=word", 2000ms, 3900ms},
    {"IgnoresTermKilledAfterGrace", "/bin/sh",
     "echo $$ > \"$GROUP_FILE\"; trap '' TERM; printf '\\377bad' >&2; sleep 30", 2000ms, {}, "", "",
     "Probe timed out after 2000ms. stderr=\xEF\xBF\xBD" "bad", 3900ms},
    {"GroupMemberIgnoringTermOutlivesLeader", "/bin/sh",
     "echo $$ > \"$GROUP_FILE\"; (trap '' TERM; exec sleep 30) & exec sleep 30", 2000ms, {}, "", "",
     "Probe timed out after 2000ms. stderr=", 3900ms},
    // The leader answered and exited before its deadline: its answer is the output, once the
    // descendant holding the pipes has been given up on (the linger's 3 s after the leader's exit).
    {"GrandchildHoldsPipeAfterLeaderExits", "/bin/sh", "echo $$ > \"$GROUP_FILE\"; sleep 30 & echo started", 2000ms,
     "exit status: 0", "started\n", "", "", 2900ms},
    {"DescendantLeftTheGroupHoldingPipe", "/bin/sh",
     "echo $$ > \"$GROUP_FILE\"; setsid sh -c 'echo $$ > \"$ESCAPED_FILE\"; exec sleep 30' & echo started", 2000ms,
     "exit status: 0", "started\n", "", "", 2900ms},
    {"MissingProgram", "/nonexistent/quillbay-probe", "", 60s, {}, "", "",
     "Failed to run Probe: No such file or directory (os error 2)"},
};

// Test names carry the case's name, not the bytes of the parameter.
void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

using test_support::group_gone;
using test_support::group_gone_within;
using test_support::read_pid;

class RunnerTable : public testing::TestWithParam<RunCase> {};

TEST_P(RunnerTable, RunsToCompletionOrStopsTheWholeGroup) {
  const RunCase& c = GetParam();
  test_support::TempDir dir;
  child_process::Command command(c.program);
  if (c.program == "/bin/sh") command.args({"-c", c.script});
  command.env("GROUP_FILE", (dir / "group").string()).env("ESCAPED_FILE", (dir / "escaped").string());

  auto started = std::chrono::steady_clock::now();
  auto result = process_runner::command_output_with_timeout(std::move(command), c.timeout, "Probe");
  auto elapsed = std::chrono::steady_clock::now() - started;

  if (c.status_text) {
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->status.to_string(), *c.status_text);
    EXPECT_EQ(std::string(result->stdout_bytes.begin(), result->stdout_bytes.end()), c.out);
    EXPECT_EQ(std::string(result->stderr_bytes.begin(), result->stderr_bytes.end()), c.err);
  } else {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.message);
  }
  EXPECT_GE(elapsed, c.min_elapsed);
  EXPECT_LE(elapsed, c.max_elapsed);

  // A member killed just before the call returned may still be finishing its exit.
  if (auto group = read_pid(dir / "group")) {
    EXPECT_TRUE(group_gone_within(*group)) << "process group " << *group << " is left";
  }
  if (auto escaped = read_pid(dir / "escaped")) ::kill(*escaped, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Cases, RunnerTable, testing::ValuesIn(kRunCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CommandOutputError, MessagesOfEveryKind) {
  struct Row {
    CommandOutputError error;
    const char* message;
  };
  const Row rows[] = {
      {CommandOutputError::spawn("Account check", "Permission denied (os error 13)"),
       "Failed to run Account check: Permission denied (os error 13)"},
      {CommandOutputError::missing_pipe("Account check", "stderr"), "Failed to capture Account check stderr"},
      {CommandOutputError::wait("Account check", "No child processes (os error 10)"),
       "Failed while waiting for Account check: No child processes (os error 10)"},
      {CommandOutputError::stop("codex model catalog refresh", "failed to reap process: x"),
       "Failed to stop codex model catalog refresh: failed to reap process: x"},
      {CommandOutputError::reader_panicked("Account check", "stdout"), "Account check stdout reader panicked"},
      {CommandOutputError::read("Account check", "stdout", "Bad file descriptor (os error 9)"),
       "Failed to read Account check stdout: Bad file descriptor (os error 9)"},
      {CommandOutputError::timed_out("Codex provider limit refresh", 1500ms, "boom"),
       "Codex provider limit refresh timed out after 1500ms. stderr=boom"},
      {CommandOutputError::timed_out("Probe", 1999999ns, ""), "Probe timed out after 1ms. stderr="},
  };
  for (const auto& row : rows) EXPECT_EQ(row.error.message(), row.message);
}

TEST(TerminateCommandTree, ReturnsTheLeadersStatusOnceTheGroupIsGone) {
  child_process::Command command("/bin/sh");
  command.args({"-c", "exec sleep 30"}).new_process_group();
  auto child = child_process::spawn(command);
  ASSERT_TRUE(child.has_value()) << child.error();
  auto status = process_runner::terminate_command_tree(*child, "Probe");
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_EQ(status->to_string(), "signal: 15 (SIGTERM)");
  EXPECT_TRUE(group_gone(child->pid));
}

// The outcome form keeps what a finished leader said even when a descendant holds its pipes: the
// descendant is given up on after the linger and killed with the group.
TEST(Run, ALeaderThatExitedKeepsItsStatusWhenADescendantHoldsThePipes) {
  test_support::TempDir dir;
  child_process::Command command("/bin/sh");
  command.args({"-c", "echo $$ > \"$GROUP_FILE\"; sleep 30 & echo started; exit 4"});
  command.env("GROUP_FILE", (dir / "group").string());
  process_runner::RunLimits limits;
  limits.timeout = 60s;
  limits.output_linger = 200ms;
  auto started = std::chrono::steady_clock::now();
  auto outcome = process_runner::run(std::move(command), limits, "Probe");
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);  // not the child's 30 s
  EXPECT_EQ(outcome->status.to_string(), "exit status: 4");
  EXPECT_TRUE(outcome->pipes_held);
  EXPECT_FALSE(outcome->timed_out);
  EXPECT_EQ(std::string(outcome->stdout_bytes.begin(), outcome->stdout_bytes.end()), "started\n");
  EXPECT_TRUE(test_support::group_gone_within(read_pid(dir / "group").value()));
}

// A child that answered and exited while a helper it started still holds its output has finished:
// its answer is the output (the helper is given up on after the linger), not a time-out.
TEST(CommandOutputWithTimeout, AnAnswerGivenBeforeAHelperHeldThePipesIsKept) {
  child_process::Command command("/bin/sh");
  command.args({"-c", "echo '{\"status\":\"ready\"}'; sleep 30 & exit 0"});
  auto output = process_runner::command_output_with_timeout(std::move(command), 60s, "Account check");
  ASSERT_TRUE(output.has_value()) << output.error().message();
  EXPECT_TRUE(output->status.success());
  EXPECT_EQ(std::string(output->stdout_bytes.begin(), output->stdout_bytes.end()), "{\"status\":\"ready\"}\n");
}

// A helper the leader left running that no longer holds its pipes outlives a plain run, and is
// ended with the group when the run is to end it once the leader has exited.
TEST(Run, WhatTheLeaderLeftRunningEndsWithItOnlyWhenAsked) {
  for (const bool end_group : {true, false}) {
    SCOPED_TRACE(end_group ? "ended with the leader" : "left running");
    test_support::TempDir dir;
    child_process::Command command("/bin/sh");
    command.args({"-c", "echo $$ > \"$GROUP_FILE\"; sleep 300 > /dev/null 2>&1 & echo answered"});
    command.env("GROUP_FILE", (dir / "group").string());
    process_runner::RunLimits limits;
    limits.timeout = 60s;
    limits.end_group_on_exit = end_group;
    auto outcome = process_runner::run(std::move(command), limits, "Probe");
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    EXPECT_TRUE(outcome->status.success());
    EXPECT_FALSE(outcome->pipes_held);
    EXPECT_EQ(std::string(outcome->stdout_bytes.begin(), outcome->stdout_bytes.end()), "answered\n");
    const pid_t group = read_pid(dir / "group").value();
    if (end_group) {
      EXPECT_TRUE(test_support::group_gone_within(group));
    } else {
      EXPECT_EQ(::kill(-group, 0), 0) << "the helper was ended though nobody asked";
      ::kill(-group, SIGKILL);
    }
  }
}

TEST(Run, OutputBeyondTheBoundFailsAndStopsTheChildAtOnce) {
  for (const char* stream : {"stdout", "stderr"}) {
    child_process::Command command("/bin/sh");
    command.args({"-c", std::string("exec yes") + (std::string(stream) == "stderr" ? " >&2" : "")});
    process_runner::RunLimits limits;
    limits.timeout = 60s;
    limits.max_output_bytes = 1 << 20;
    auto started = std::chrono::steady_clock::now();
    auto outcome = process_runner::run(std::move(command), limits, "Probe");
    ASSERT_FALSE(outcome.has_value()) << stream;
    EXPECT_EQ(outcome.error().message(), std::string("Failed to read Probe ") + stream + ": more than 1048576 bytes");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);  // not the 60 s deadline
  }
}

}  // namespace
