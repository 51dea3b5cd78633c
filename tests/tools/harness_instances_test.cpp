// Harness processes on one data folder, with live runs of the echo adapter: a second process beside
// a live one, and a restart after kill -9 of a harness holding live runs (while its adapters
// worked, while its git staged a run's work, while it cleaned a run up). The restart finds
// what the dead instance left running and finishes what it left undone; nothing else is touched.
//
// The echo adapter is a stand-in script found first on the harness's PATH; its first argument says
// what it does.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/file_io.h"
#include "common/json.h"
#include "db/journal/journal.h"
#include "db/ledger/ledger.h"
#include "db/nodes/nodes.h"
#include "db/store.h"
#include "process/child_process.h"
#include "support/fake_programs.h"
#include "support/git_repo.h"
#include "support/interrupted_run.h"
#include "support/invoke_session.h"
#include "support/process_probe.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using common::Json;
using namespace std::chrono_literals;

constexpr const char* kEchoAdapter = R"(# The run's stand-in adapter.
case "$1" in
  quiet) exec sleep 300 ;;
  finish) echo work > notes.txt; printf '%s\n' "$2" ;;
esac
)";

const std::string kStopLine = R"({"type":"provider_stop","provider_status":"completed","final_content":"done"})";
const std::string kSecondHarnessLine =
    "[Setup] Another Quillbay process holds the data folder; start-up repairs left to it";

size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

class HarnessInstances : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::use_hermetic_git_env();
    repo.write("README.md", "hello\n");
    base = repo.commit_all("first");
    test_support::write_script(dir / "bin", "echo", kEchoAdapter);
    auto store = db::Store::open(data()).value();
    auto written = store->write([&](db::Tx& tx) -> Status {
      TRY(test_support::seed_workspace_with_user_node(tx, repo.path()));
      for (const char* node : {"A", "B"})
        TRY(db::nodes::upsert_local_node(
            tx, node, "ws-1",
            common::to_compact(Json{{"id", node}, {"role", "assistant"}, {"workspaceId", "ws-1"}, {"parentId", "U"},
                                    {"content", ""}})));
      return {};
    });
    ASSERT_TRUE(written) << written.error();
  }

  void TearDown() override {
    for (pid_t group : groups_to_end) ::kill(-group, SIGKILL);
  }

  fs::path data() const { return dir / "data"; }

  std::map<std::string, std::string> env() const {
    const char* path = std::getenv("PATH");
    return {{"QUILLBAY_LOG_DIR", (dir / "logs").string()},
            {"QUILLBAY_WORKTREE_ROOT", (dir / "worktrees").string()},
            {"QUILLBAY_AGENT_SANDBOX_ROOT", (dir / "sandboxes").string()},
            {"QUILLBAY_SHARED_CACHE_ROOT", (dir / "shared").string()},
            {"PATH", (dir / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")}};
  }

  std::unique_ptr<test_support::InvokeSession> open_session() {
    return std::make_unique<test_support::InvokeSession>(data(), env());
  }

  // Starts a run of the echo adapter for node and waits until its ledger row names the adapter's
  // process group, "running" or, for a run that finishes at once and may be past it before the
  // first look, "finalizing" or "completed". Returns that group.
  pid_t start_run(test_support::InvokeSession& session, const std::string& node, const std::vector<std::string>& args) {
    const Json intent{{"runId", "run-" + node},
                      {"assistantNodeId", node},
                      {"workspaceId", "ws-1"},
                      {"repoPath", repo.path().string()},
                      {"parentCommit", base},
                      {"agentType", "echo"},
                      {"args", args},
                      {"authToken", "t"},
                      {"currentUserId", "user-1"},
                      {"runContext",
                       {{"runId", "run-" + node}, {"executionData", {{"parentId", "U"}, {"workspace_id", "ws-1"}}}}}};
    session.call("start_agent_run", {{"intent", intent}});
    for (int i = 0; i < 1000; ++i) {
      Json row = session.call("get_agent_run_ledger", {{"assistantNodeId", node}});
      const std::string status = row.is_object() ? row.value("status", "") : "";
      if ((status == "running" || status == "finalizing" || status == "completed") && row["pid"].is_number()) {
        const auto group = static_cast<pid_t>(row["pid"].get<int64_t>());
        groups_to_end.push_back(group);
        return group;
      }
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "the run of " << node << " never became live";
    return 0;
  }

  db::AgentRunLedgerRow ledger(const std::string& node) {
    auto store = db::Store::open(data()).value();
    return store->read([&](db::ReadTx& tx) { return db::ledger::get_agent_run_ledger_by_assistant(tx, node); })
        .value()
        .value();
  }
  std::vector<std::string> journal_types(const std::string& run_id) {
    auto store = db::Store::open(data()).value();
    const auto events =
        store->read([&](db::ReadTx& tx) { return db::journal::list_agent_run_events_after(tx, run_id, 0); }).value();
    std::vector<std::string> types;
    for (const auto& event : events) types.push_back(event.event_type);
    return types;
  }
  fs::path worktree(const std::string& node) { return fs::path(ledger(node).worktree_path.value()); }

  // A process the test starts in a group of its own, with its working directory and environment.
  pid_t start_bystander(const fs::path& cwd, const std::map<std::string, std::string>& extra_env) {
    child_process::Command command("sleep");
    command.arg("300").current_dir(cwd).new_process_group();
    for (const auto& [name, value] : extra_env) command.env(name, value);
    auto child = child_process::spawn(command);
    EXPECT_TRUE(child) << child.error();
    if (!child) return 0;
    groups_to_end.push_back(child->pid);
    bystanders.push_back(std::move(*child));
    return bystanders.back().pid;
  }

  // The restart: a harness that has answered a command has run its whole set-up.
  std::unique_ptr<test_support::InvokeSession> restart() {
    auto session = open_session();
    session->call("greet", {{"name", "again"}});
    return session;
  }

  test_support::TempDir dir;
  test_support::GitRepo repo{dir / "repo"};
  std::string base;
  std::vector<pid_t> groups_to_end;
  std::vector<child_process::Child> bystanders;
};

TEST_F(HarnessInstances, ASecondProcessOnTheDataFolderLeavesTheLiveRunsOfTheFirstAlone) {
  auto first = open_session();
  const pid_t group = start_run(*first, "A", {"quiet"});

  auto second = test_support::run_command(
      {QB_INVOKE_PATH, "--data-dir", data().string(), "get_agent_run_ledger", R"({"assistantNodeId":"A"})"}, {}, env(),
      dir.path());
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(occurrences(second.err, kSecondHarnessLine), 1u) << second.err;
  // It served its command: the run as the first process keeps it.
  const Json served = common::parse_json(second.out).value();
  EXPECT_EQ(served["status"], "running");
  EXPECT_EQ(served["pid"], group);
  EXPECT_FALSE(test_support::group_gone(group));
  EXPECT_EQ(first->call("get_agent_run_ledger", {{"assistantNodeId", "A"}})["status"], "running");

  first->call("stop_agent", {{"sessionId", "A"}});
  EXPECT_EQ(first->finish(), 0) << first->stderr_text();
  EXPECT_EQ(occurrences(first->stderr_text(), kSecondHarnessLine), 0u);
}

// Every run of a crashed instance gets its processes stopped, whatever its agent type, before
// anything else touches its worktree; a process the instance did not start is never stopped, even
// where the ledger names it (a row whose worktree is "/") or where it works in a run's worktree.
TEST_F(HarnessInstances, ARestartStopsEveryOrphanOfTheCrashedInstanceAndNothingElse) {
  auto crashed = open_session();
  const pid_t a = start_run(*crashed, "A", {"quiet"});
  const pid_t b = start_run(*crashed, "B", {"quiet"});
  crashed->kill_hard();
  ASSERT_FALSE(test_support::group_gone(a));

  // The user's own program in run A's worktree, and a process named by a ledger row that points at
  // "/", carrying a dead instance's mark and that row's run id.
  const pid_t users = start_bystander(worktree("A"), {});
  const pid_t named = start_bystander("/", {{"QUILLBAY_INSTANCE", "1.1"}, {"QUILLBAY_RUN_ID", "run-D"}});
  {
    auto store = db::Store::open(data()).value();
    ASSERT_TRUE(store->write([&](db::Tx& tx) -> Status {
      auto insert = TRY(tx.conn().prepare(
          "INSERT INTO agent_run_ledger (run_id, assistant_node_id, repo_path, worktree_path, pid, agent_type, status, "
          "phase, started_at, updated_at) VALUES ('run-D', 'D', ?1, '/', ?2, 'echo', 'running', 'running', 1, 1)"));
      TRY(insert.bind_all(repo.path().string(), static_cast<int64_t>(named)));
      TRY(insert.run());
      return {};
    }));
  }

  auto restarted = restart();
  EXPECT_TRUE(test_support::group_gone_within(a, 10s));
  EXPECT_TRUE(test_support::group_gone_within(b, 10s));
  EXPECT_FALSE(test_support::group_gone(users));
  EXPECT_FALSE(test_support::group_gone(named));
  const std::string log = restarted->stderr_text();
  for (const char* node : {"A", "B"})
    EXPECT_NE(log.find("[AGENT_RECOVERY] event=orphan_process_group_stopped node_id=" + std::string(node)),
              std::string::npos)
        << log;
  EXPECT_EQ(occurrences(log, kSecondHarnessLine), 0u);
  EXPECT_EQ(restarted->finish(), 0);
}

// Killed while its git staged a run's work (a clean filter held `git add`, and with it the
// worktree's index lock): the restart stops that git before recovery touches the worktree, then
// commits the run's work.
TEST_F(HarnessInstances, ARestartEndsAGitTheCrashedInstanceLeftInAWorktreeAndCommits) {
  const fs::path held = dir / "filter-held";
  repo.git({"config", "filter.slow.clean",
            "[ -e '" + held.string() + "' ] || { echo $$ > '" + held.string() + "'; exec sleep 300; }; cat"});
  std::ofstream(repo.path() / ".git/info/attributes") << "notes.txt filter=slow\n";
  auto crashed = open_session();
  start_run(*crashed, "A", {"finish", kStopLine});
  for (int i = 0; i < 3000 && !test_support::read_pid(held); ++i) std::this_thread::sleep_for(20ms);
  const auto filter = test_support::read_pid(held);
  ASSERT_TRUE(filter) << "the finalisation never staged the run's work\n" << crashed->stderr_text();
  const pid_t git_group = ::getpgid(*filter);
  groups_to_end.push_back(git_group);
  crashed->kill_hard();
  ASSERT_TRUE(fs::exists(repo.path() / ".git/worktrees/A/index.lock"));

  auto restarted = restart();
  EXPECT_TRUE(test_support::group_gone_within(git_group, 10s));
  EXPECT_EQ(restarted->finish(), 0) << restarted->stderr_text();
  const auto row = ledger("A");
  EXPECT_EQ(row.status, "completed") << row.failure_reason.value_or("");
  ASSERT_TRUE(row.output_commit_sha);
  EXPECT_EQ(repo.try_git({"show", *row.output_commit_sha + ":notes.txt"}).out, "work\n");
  EXPECT_TRUE(row.cleanup_completed);
}

// Killed while it cleaned a finished run up (a reference-transaction hook held the archive of the
// run's branch): the restart finishes the clean-up and journals the acknowledgement once.
TEST_F(HarnessInstances, ARestartFinishesACleanUpTheCrashedInstanceCutShort) {
  const fs::path held = dir / "hook-held";
  test_support::write_script(repo.path() / ".git/hooks", "reference-transaction",
                             "updates=$(cat)\n"
                             "[ \"$1\" = committed ] || exit 0\n"
                             "case \"$updates\" in *' refs/quillbay/nodes/A') ;; *) exit 0 ;; esac\n"
                             "if [ ! -e '" + held.string() + "' ]; then echo $$ > '" + held.string() +
                                 "'; exec sleep 300; fi\n");
  auto crashed = open_session();
  start_run(*crashed, "A", {"finish", kStopLine});
  for (int i = 0; i < 3000 && !test_support::read_pid(held); ++i) std::this_thread::sleep_for(20ms);
  const auto hook = test_support::read_pid(held);
  ASSERT_TRUE(hook) << "the clean-up never reached its archive\n" << crashed->stderr_text();
  crashed->kill_hard();
  ::kill(-::getpgid(*hook), SIGKILL);  // the held git works in the repository, not in a run's worktree
  ASSERT_EQ(ledger("A").status, "completed");
  ASSERT_FALSE(ledger("A").cleanup_completed);

  auto restarted = restart();
  EXPECT_EQ(restarted->finish(), 0) << restarted->stderr_text();
  const auto row = ledger("A");
  EXPECT_TRUE(row.cleanup_completed);
  EXPECT_NE(repo.try_git({"rev-parse", "--verify", "-q", "refs/heads/quillbay/A"}).exit_code, 0);
  EXPECT_EQ(repo.git({"rev-parse", "refs/quillbay/nodes/A"}), row.output_commit_sha.value_or("?"));
  const auto types = journal_types("run-A");
  EXPECT_EQ(std::count(types.begin(), types.end(), "finalize_ack"), 1) << common::to_compact(Json(types));
}

// The page's restart command runs the same shutdown as quitting before the process image is
// replaced: the run's and the terminal's process groups end, the run ends as a quit ends it, the
// terminal's worktree is cleaned, and the new image (same process, same standard input) takes the
// data folder's lock and serves.
class RestartShutdown : public HarnessInstances {
 protected:
  struct Live {
    pid_t run_group = 0;
    pid_t shell_group = 0;  // the shell leads its own session and group
    fs::path terminal_worktree;
  };

  // A live run of node (the adapter sleeps) and a terminal shell at the base commit.
  Live start_run_and_terminal(test_support::InvokeSession& session, const std::string& node) {
    Live live;
    live.run_group = start_run(session, node, {"quiet"});
    Json info = session.call("create_terminal_session", {{"repoPath", repo.path().string()},
                                                         {"commitSha", base},
                                                         {"cols", 80},
                                                         {"rows", 24},
                                                         {"onEvent", "__CHANNEL__:1"}});
    if (!info.is_object()) return live;
    live.shell_group = static_cast<pid_t>(info["processId"].get<int64_t>());
    groups_to_end.push_back(live.shell_group);
    live.terminal_worktree = info["worktreePath"].get<std::string>();
    return live;
  }

  std::unique_ptr<test_support::InvokeSession> open_terminal_session() {
    auto vars = env();
    vars["SHELL"] = "/bin/sh";
    return std::make_unique<test_support::InvokeSession>(data(), vars);
  }

  std::string backend_log() const { return common::read_file_bytes(dir / "logs" / "backend.log").value_or(""); }
};

TEST_F(RestartShutdown, EndsRunsAndTerminalsAsQuittingDoesAndTheNewImageTakesTheDataFolder) {
  // Quitting (a termination signal) as the reference.
  auto quitting = open_terminal_session();
  const Live quit = start_run_and_terminal(*quitting, "A");
  ASSERT_FALSE(HasFailure());
  ::kill(quitting->pid(), SIGTERM);
  EXPECT_EQ(quitting->finish(), 128 + SIGTERM);
  const auto quit_row = ledger("A");

  auto session = open_terminal_session();
  const Live restarted = start_run_and_terminal(*session, "B");
  ASSERT_FALSE(HasFailure());
  session->send("plugin:process|restart", Json::object());
  // The old image reads nothing after the restart line: what follows is the new image's once the
  // shutdown is done.
  for (int i = 0; i < 3000 && occurrences(backend_log(), "[Shutdown] Done") < 2; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(occurrences(backend_log(), "[Shutdown] Done"), 2u) << backend_log();
  EXPECT_EQ(session->call("greet", {{"name", "again"}}), "Hello, again! You've been greeted from the Quillbay back end!");

  for (const Live& live : {quit, restarted}) {
    EXPECT_TRUE(test_support::group_gone(live.run_group));
    EXPECT_TRUE(test_support::group_gone(live.shell_group));
    EXPECT_FALSE(fs::exists(live.terminal_worktree)) << live.terminal_worktree;
  }
  // The run ended in the shutdown, as at the quit: the new image found nothing to repair.
  const auto row = ledger("B");
  EXPECT_EQ(row.status, quit_row.status);
  EXPECT_EQ(row.phase, quit_row.phase);
  EXPECT_EQ(row.failure_reason, quit_row.failure_reason);
  EXPECT_EQ(row.needs_user_action_reason, quit_row.needs_user_action_reason);
  EXPECT_EQ(row.cleanup_completed, quit_row.cleanup_completed);
  EXPECT_EQ(journal_types("run-B"), journal_types("run-A"));
  const std::string log = session->stderr_text();
  EXPECT_EQ(log.find("[AGENT_RECOVERY] event=orphan_process_group_stopped"), std::string::npos) << log;
  // Every start took the data folder's lock.
  EXPECT_EQ(occurrences(backend_log(), kSecondHarnessLine), 0u);
  EXPECT_EQ(session->finish(), 0) << session->stderr_text();
}

}  // namespace
