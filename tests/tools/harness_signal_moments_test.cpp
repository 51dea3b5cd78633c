// A termination request at any moment of a restart or a quit, and while the harness starts: every
// call either image read is answered exactly once, with its result or the stop's text, and the
// harness exits with 128 + the signal, never ended by the signal itself. A commit whose `git add` a
// clean filter holds while a file exists (deaf to SIGTERM where a moment needs the shutdown to run
// long or past its bound) pins the moments the back-end log names; a soak of random moments covers
// the rest, whichever image each request reaches.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/json.h"
#include "platform/termination_signals.h"
#include "process/child_process.h"
#include "process/stop_gate.h"
#include "support/desktop_launch.h"
#include "support/eventually.h"
#include "support/file_text.h"
#include "support/git_repo.h"
#include "support/invoke_session.h"
#include "support/process_probe.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using common::Json;
using namespace std::chrono_literals;

constexpr std::string_view kRestart = "plugin:process|restart";

// One request line under an id the test chooses.
std::string moment_request(int id, std::string_view command, const Json& args = Json::object()) {
  return common::to_compact(Json{{"id", id}, {"cmd", command}, {"args", args}}) + "\n";
}

// Fails the test unless each id was answered exactly once, with a result or with an error that
// carries the stop's text.
void expect_each_answered_once(const test_support::InvokeSession& session, const std::vector<int>& ids) {
  std::map<int, std::vector<Json>> answers;
  for (const Json& line : session.lines())
    if (line.is_object() && line.contains("id") && line["id"].is_number_integer()) answers[line["id"].get<int>()].push_back(line);
  for (int id : ids) {
    SCOPED_TRACE("id " + std::to_string(id));
    const auto found = answers.find(id);
    ASSERT_TRUE(found != answers.end()) << "never answered\n" << session.stderr_text();
    EXPECT_EQ(found->second.size(), 1u) << common::to_compact(Json(found->second));
    const Json& answer = found->second.front();
    if (!answer.contains("ok")) {
      EXPECT_NE(answer.value("error", "").find(stop_gate::kEndedByTheStop), std::string::npos) << common::to_compact(answer);
    }
  }
}

class SignalMoments : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::use_hermetic_git_env();
    repo.write("notes.txt", "one\n");
    repo.commit_all("first");
    repo.write("notes.txt", "two\n");  // what a commit call stages
  }

  // A failed test may leave the filters running: their groups (each a `git add`'s) end.
  void TearDown() override {
    std::ifstream in(filters);
    for (pid_t pid; in >> pid;)
      if (const pid_t group = ::getpgid(pid); group > 1 && group != ::getpgrp()) ::kill(-group, SIGKILL);
    fs::remove(hold);
  }

  // Holds each staging of notes.txt in a clean filter while the hold file exists; the filter adds
  // its pid to the filters file first.
  void hold_staging(bool deaf_to_sigterm) {
    repo.git({"config", "filter.held.clean",
              std::string(deaf_to_sigterm ? "trap '' TERM; " : "") + "echo $$ >> '" + filters.string() +
                  "'; while [ -e '" + hold.string() + "' ]; do sleep 0.05; done; cat"});
    std::ofstream(repo.path() / ".git/info/attributes") << "notes.txt filter=held\n";
    std::ofstream(hold) << "hold\n";
  }
  bool a_filter_holds() const { return !test_support::read_text(filters).empty(); }
  // The process groups of the filters that hold now (each its `git add`'s).
  std::vector<pid_t> filter_groups() const {
    std::vector<pid_t> groups;
    std::ifstream in(filters);
    for (pid_t pid; in >> pid;)
      if (const pid_t group = ::getpgid(pid); group > 1 && group != ::getpgrp()) groups.push_back(group);
    return groups;
  }
  // Fails the test for each of the groups that still runs (a killed member may take a while to go).
  static void expect_gone(const std::vector<pid_t>& groups) {
    for (pid_t group : groups)
      EXPECT_TRUE(test_support::group_gone_within(group)) << "filter group " << group << " runs on";
  }

  std::unique_ptr<test_support::InvokeSession> open_session(bool short_bound) {
    std::map<std::string, std::string> env{{"QUILLBAY_LOG_DIR", (dir / "logs").string()}};
    if (short_bound) env["QUILLBAY_SHUTDOWN_SECONDS"] = "1";
    return std::make_unique<test_support::InvokeSession>(dir / "data", env);
  }
  std::string backend_log() const { return test_support::read_text(dir / "logs" / "backend.log"); }

  Json commit_args() const { return {{"repoPath", repo.path().string()}, {"message", "held"}}; }

  test_support::TempDir dir;
  test_support::GitRepo repo{dir / "repo"};
  const fs::path hold = dir / "hold", filters = dir / "filters";
};

struct SignalMoment {
  std::string name;
  bool restart;        // false: the session quits on the signal alone
  bool short_bound;    // the shutdown gives up on what still runs after one second
  bool deaf_filter;    // the held git's filter ignores SIGTERM, so its group ends only at SIGKILL
  bool held_carried;   // the held commit is among the calls after the restart line, which the new image runs
  std::string moment;  // the back-end log line the signal waits for; empty: once the filter holds
  int signal;
};
void PrintTo(const SignalMoment& c, std::ostream* os) { *os << c.name; }

class SignalMomentCases : public SignalMoments, public ::testing::WithParamInterface<SignalMoment> {};

// Calls, a commit held in its `git add`, and (for a restart) more calls after the restart line in
// the same write; the signal at the moment the case names.
TEST_P(SignalMomentCases, EveryCallReadIsAnsweredOnceAndTheExitIs128PlusTheSignal) {
  const SignalMoment& c = GetParam();
  hold_staging(c.deaf_filter);
  auto session = open_session(c.short_bound);
  std::vector<int> ids{1};
  std::string first = moment_request(1, "greet", {{"name", "a"}});
  if (!c.held_carried) {
    first += moment_request(2, "commit_uncommitted", commit_args());
    ids.push_back(2);
  }
  ASSERT_TRUE(session->send_text(first));
  // The groups of the held commit's programs, once its filter holds.
  std::vector<pid_t> held_groups;
  if (!c.held_carried) {
    ASSERT_TRUE(test_support::eventually([&] { return a_filter_holds(); })) << session->stderr_text();
    held_groups = filter_groups();
  }

  std::string second = moment_request(3, "greet", {{"name", "b"}});
  ids.push_back(3);
  if (c.restart) {
    second += moment_request(4, kRestart);
    if (c.held_carried) second += moment_request(5, "commit_uncommitted", commit_args());
    second += moment_request(6, "kv_set", {{"sessionId", "s"}, {"key", "k"}, {"value", "v"}}) +
              moment_request(7, "greet", {{"name", "c"}}) + moment_request(8, "kv_get", {{"sessionId", "s"}, {"key", "k"}});
    for (int id : {5, 6, 7, 8})
      if (id != 5 || c.held_carried) ids.push_back(id);
  }
  ASSERT_TRUE(session->send_text(second));
  // Without a restart nothing in the log says the write was read: its answer does.
  if (!c.restart) {
    ASSERT_FALSE(session->wait_for_reply(3).is_null());
  }
  if (c.moment.empty()) {
    ASSERT_TRUE(test_support::eventually([&] { return a_filter_holds(); })) << session->stderr_text();
    if (held_groups.empty()) held_groups = filter_groups();
  } else {
    ASSERT_TRUE(test_support::eventually([&] { return backend_log().find(c.moment) != std::string::npos; }))
        << backend_log();
  }
  EXPECT_FALSE(held_groups.empty());
  ASSERT_EQ(::kill(session->pid(), c.signal), 0);
  EXPECT_EQ(session->finish(), 128 + c.signal) << session->stderr_text();
  expect_each_answered_once(*session, ids);
  // The held commit never finished: the stop ended it or gave up on it, and its programs (the held
  // git and its filter) ended with the shutdown, past its bound too.
  const Json held = session->wait_for_reply(c.held_carried ? 5 : 2, 1s);
  EXPECT_FALSE(held.contains("ok")) << common::to_compact(held);
  expect_gone(held_groups);
}

INSTANTIATE_TEST_SUITE_P(
    Moments, SignalMomentCases,
    ::testing::Values(
        // The old image's shutdown gives the held git its grace before it kills it.
        SignalMoment{"DuringTheOldImagesShutdown", true, false, true, false, "[Shutdown] Stopping background services",
                     SIGINT},
        // The old image gives up on the held call, answers it and starts the new image all the same.
        SignalMoment{"PastTheOldImagesBound", true, true, true, false, "[Shutdown] A call is still running after",
                     SIGTERM},
        // The old image's shutdown is done: its last look, the exec, or the new image's start.
        SignalMoment{"AsTheImageIsReplaced", true, false, false, false, "[Shutdown] Done", SIGINT},
        // The new image runs what the old one carried over: the commit holds in the new image's git.
        SignalMoment{"WhileTheNewImageRunsTheCarriedCalls", true, false, false, true, "", SIGTERM},
        // No restart: a quit whose shutdown passes its bound answers the call on the blocking pool.
        SignalMoment{"AQuitPastItsBound", false, true, true, false, "", SIGTERM}),
    [](const auto& info) { return info.param.name; });

// A restart whose shutdown passes its bound while a call's filter ignores SIGTERM: the old image
// answers the call with the stop's error and its programs end before the new image runs on, which
// answers what came after the restart.
TEST_F(SignalMoments, ARestartPastItsBoundEndsTheOldImagesPrograms) {
  hold_staging(true);
  auto session = open_session(true);
  ASSERT_TRUE(session->send_text(moment_request(1, "commit_uncommitted", commit_args())));
  ASSERT_TRUE(test_support::eventually([&] { return a_filter_holds(); })) << session->stderr_text();
  const std::vector<pid_t> held_groups = filter_groups();
  EXPECT_FALSE(held_groups.empty());
  ASSERT_TRUE(session->send_text(moment_request(2, kRestart) + moment_request(3, "greet", {{"name", "after"}})));
  EXPECT_TRUE(session->wait_for_reply(3).contains("ok")) << session->stderr_text();
  const Json held = session->wait_for_reply(1);
  EXPECT_NE(held.value("error", "").find(stop_gate::kEndedByTheStop), std::string::npos) << common::to_compact(held);
  expect_gone(held_groups);
  EXPECT_EQ(session->finish(), 0) << session->stderr_text();
}

// Termination requests at random moments of a restart (each soon after the write is read, within
// about the time a restart takes): whichever image each reaches, at whatever step, every line of
// the write is answered once and the harness exits with 128 + the signal.
TEST_F(SignalMoments, ARequestAtARandomMomentOfARestartLeavesNoCallUnanswered) {
  const unsigned seed = std::random_device()();
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delay_ms(0, 1500);
  constexpr int kTrials = 24;
  for (int trial = 0; trial < kTrials; ++trial) {
    const int signal = trial % 2 ? SIGINT : SIGTERM;
    const int delay = delay_ms(random);
    SCOPED_TRACE("trial " + std::to_string(trial) + " (seed " + std::to_string(seed) + "): signal " +
                 std::to_string(signal) + " " + std::to_string(delay) + " ms after the first answer");
    auto session = open_session(false);
    ASSERT_TRUE(session->send_text(
        moment_request(1, "greet", {{"name", "a"}}) + moment_request(2, "kv_set", {{"sessionId", "s"}, {"key", "k"}, {"value", "v"}}) +
        moment_request(3, kRestart) + moment_request(4, "greet", {{"name", "b"}}) +
        moment_request(5, "kv_get", {{"sessionId", "s"}, {"key", "k"}}) + moment_request(6, "greet", {{"name", "c"}})));
    // Once the first is answered, the whole write has been read.
    ASSERT_FALSE(session->wait_for_reply(1).is_null());
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    ASSERT_EQ(::kill(session->pid(), signal), 0);
    EXPECT_EQ(session->finish(), 128 + signal) << session->stderr_text();
    expect_each_answered_once(*session, {1, 2, 4, 5, 6});
    if (HasFailure()) break;
  }
}

// The status file of a process.
fs::path status_of(pid_t pid) { return fs::path("/proc") / std::to_string(pid) / "status"; }

// Whether a process started by a test runs the program's own code by now: its image is the program
// and it ignores SIGPIPE (done at once) or catches SIGTERM (it watches already, which a busy machine
// may let it reach).
bool runs_its_own_code(pid_t pid, const fs::path& program) {
  std::error_code ec;
  if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) != program) return false;
  const auto ignored = test_support::status_mask(status_of(pid), "SigIgn");
  const auto caught = test_support::status_mask(status_of(pid), "SigCgt");
  return (ignored && (*ignored & test_support::signal_bit(SIGPIPE))) ||
         (caught && (*caught & test_support::signal_bit(SIGTERM)));
}

// The threads of a process whose "SigBlk" lacks one of the termination signals, by thread id.
std::vector<std::string> threads_taking_requests(pid_t pid) {
  using test_support::signal_bit;
  const unsigned long long watched = signal_bit(SIGTERM) | signal_bit(SIGINT) | signal_bit(SIGHUP);
  std::vector<std::string> taking;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
    if (const auto blocked = test_support::status_mask(task.path() / "status", "SigBlk"); blocked && (*blocked & watched) != watched)
      taking.push_back(task.path().filename().string() + " (SigBlk " + std::to_string(*blocked) + ")");
  return taking;
}

// No thread of a running harness takes a termination request itself, the front door's included:
// each holds them blocked, so a request waits, pending for the process, until the front door takes
// it, and no thread that ends (as every other one does at a restart's exec) takes one away with it.
// Looked at with the set-up done and a call running on the blocking pool.
TEST_F(SignalMoments, EveryThreadOfTheHarnessLeavesTheRequestsToItsFrontDoor) {
  hold_staging(false);
  auto session = open_session(false);
  ASSERT_TRUE(session->send_text(moment_request(1, "greet", {{"name", "a"}}) +
                                 moment_request(2, "commit_uncommitted", commit_args())));
  ASSERT_FALSE(session->wait_for_reply(1).is_null());
  ASSERT_TRUE(test_support::eventually([&] { return a_filter_holds(); })) << session->stderr_text();
  const std::vector<std::string> taking = threads_taking_requests(session->pid());
  EXPECT_TRUE(taking.empty()) << common::to_compact(Json(taking));
  fs::remove(hold);
  EXPECT_TRUE(session->wait_for_reply(2).contains("ok"));
  ASSERT_EQ(::kill(session->pid(), SIGTERM), 0);
  EXPECT_EQ(session->finish(), 128 + SIGTERM) << session->stderr_text();
}

// A termination request sent to one thread of the harness alone (tgkill), not its main one, ends it
// as one sent to the process does: its shutdown begins without its input ending, and it exits with
// 128 + the signal.
TEST_F(SignalMoments, ARequestSentToOneThreadEndsTheHarnessAsOneSentToTheProcess) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE("signal " + std::to_string(signal));
    fs::remove(dir / "logs" / "backend.log");
    auto session = open_session(false);
    ASSERT_FALSE(session->call_raw("greet", {{"name", "a"}}).is_null());
    bool sent = false;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(session->pid()) + "/task", ec)) {
      const pid_t tid = std::stoi(task.path().filename().string());
      if (tid != session->pid() && ::syscall(SYS_tgkill, session->pid(), tid, signal) == 0) {
        sent = true;
        break;
      }
    }
    ASSERT_TRUE(sent) << "no thread but the main one";
    EXPECT_TRUE(test_support::eventually(
        [&] { return backend_log().find("[Shutdown] Stopping background services") != std::string::npos; }))
        << backend_log();
    EXPECT_EQ(session->finish(), 128 + signal) << session->stderr_text();
  }
}

// A termination request that comes once the harness runs its own code but before it watches for
// one (it ignores SIGPIPE at once, long before its watch) ends it as any other request does. Each
// start gets a fresh process whose SIGPIPE is not ignored until the harness's own code says so.
TEST(HarnessStart, ARequestBeforeTheWatchEndsTheHarnessWith128PlusTheSignal) {
  test_support::TempDir dir;
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE("signal " + std::to_string(signal));
    int input[2];
    ASSERT_EQ(::pipe(input), 0);
    const std::string data = (dir / "data").string();
    std::vector<std::string> environment{"QUILLBAY_LOG_DIR=" + (dir / "logs").string()};
    for (char** entry = environ; *entry; ++entry)
      if (!std::string_view(*entry).starts_with("QUILLBAY_LOG_DIR=")) environment.emplace_back(*entry);
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const char* const argv[] = {QB_INVOKE_PATH, "--data-dir", data.c_str(), "--session", nullptr};
    const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::setpgid(0, 0);
      termination_signals::reset_signals_in_child();
      ::dup2(input[0], STDIN_FILENO);
      ::dup2(quiet, STDOUT_FILENO);
      ::dup2(quiet, STDERR_FILENO);
      ::close(input[1]);
      ::execve(QB_INVOKE_PATH, const_cast<char* const*>(argv), envp.data());
      ::_exit(127);
    }
    ::close(input[0]);
    ::close(quiet);
    // Its own code running or already watching, a request ends it the same way.
    const fs::path invoke = fs::canonical(QB_INVOKE_PATH);
    const bool running_its_code =
        test_support::eventually([&] { return runs_its_own_code(pid, invoke); }, test_support::kPatience);
    EXPECT_TRUE(running_its_code);
    ::kill(pid, signal);
    int status = 0;
    const bool ended = test_support::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
    if (!ended) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    ::close(input[1]);
    ASSERT_TRUE(ended) << "the harness did not end";
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 128 + signal);
  }
}

// The desktop application the same way, under the virtual display with a session bus of its own
// (SIGTERM: a shell's background job ignores SIGINT).
TEST(DesktopStart, ARequestBeforeTheWatchEndsTheApplicationWith128PlusTheSignal) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (the test suite runs under xvfb-run)";
  test_support::TempDir dir;
  const fs::path app_pid = dir / "app.pid", app_code = dir / "app.code";
  child_process::Command command = test_support::desktop_launch_command(QB_APP_PATH, {dir / "app.out", app_pid, app_code});
  command.env("HOME", dir.path().string())
      .env("XDG_DATA_HOME", (dir / "data").string())
      .env("XDG_CACHE_HOME", (dir / "cache").string())
      .env("QUILLBAY_LOG_DIR", (dir / "logs").string());
  auto session = child_process::spawn(command);
  ASSERT_TRUE(session) << session.error();
  const std::optional<pid_t> app = test_support::wait_for_pid_file(app_pid);
  ASSERT_TRUE(app);
  const fs::path program = fs::canonical(QB_APP_PATH);
  EXPECT_TRUE(test_support::eventually([&] { return runs_its_own_code(*app, program); }));
  ::kill(*app, SIGTERM);
  const bool ended = test_support::eventually([&] { return fs::exists(app_code); });
  if (!ended) ::kill(-session->pid, SIGKILL);
  (void)session->wait();
  ASSERT_TRUE(ended) << test_support::read_text(dir / "app.out");
  const std::string out = test_support::read_text(dir / "app.out");
  EXPECT_EQ(test_support::read_text(app_code), std::to_string(128 + SIGTERM) + "\n") << out;
  // The shell reports a process the signal ended as 128 + the signal too: the shutdown's last line
  // says the application ended it.
  EXPECT_NE(out.find("[Shutdown] Done"), std::string::npos) << out;
}

}  // namespace
