// Harness processes on one data folder, with live runs of the echo adapter: a second process beside
// a live one, and a restart after kill -9 of a harness holding live runs (while its adapters
// worked, while its git staged a run's work, while it cleaned a run up, after a run had finished
// leaving a process behind). The restart finds what the dead instance left running and finishes
// what it left undone; nothing else is touched, another data folder's orphans included.
// Also what an agent can leave to hold a restart (a pipe where the worktree check reads), a
// termination request during a restart's set-up (in the harness and in the desktop application),
// and one during the shutdown of a restart. Also a run stopped while its worktree is still being made
// (its git held by a smudge filter, or blocked on a pipe where it reads the excludes), and steers
// to an agent that reads nothing for a while.
//
// The echo adapter is a stand-in script found first on the harness's PATH; its first argument says
// what it does.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agents/supervision.h"
#include "common/file_io.h"
#include "common/json.h"
#include "common/str_cat.h"
#include "db/journal/journal.h"
#include "db/ledger/ledger.h"
#include "db/nodes/nodes.h"
#include "db/store.h"
#include "process/child_process.h"
#include "process/process_table.h"
#include "process/stop_gate.h"
#include "support/desktop_launch.h"
#include "support/eventually.h"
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
  late) while [ ! -e "$2" ]; do sleep 0.05; done; exec cat > "$3" ;;
  mark) : > "$2"; exec sleep 300 ;;
  finish) echo work > notes.txt; printf '%s\n' "$2" ;;
  finish-on) while [ ! -e "$3" ]; do sleep 0.05; done; echo work > notes.txt; printf '%s\n' "$2" ;;
  escape) (cd / && exec sleep 300) & echo $! > "$2"; echo $$ > "$3"
          while [ ! -e "$4" ]; do sleep 0.05; done ;;
  fifo) printf 'gitdir: %s/evil\n' "$PWD" > .git; mkdir evil; mkfifo evil/gitdir; echo $$ > "$2"; exec sleep 300 ;;
  linger) sleep 300 >&2 & echo $! > "$3.tmp"; mv "$3.tmp" "$3"; printf '%s\n' "$2" ;;
  work) echo draft > notes.txt; setsid sleep 300 </dev/null >/dev/null 2>&1 & echo $! > "$2.tmp"; mv "$2.tmp" "$2"
        exec sleep 300 ;;
  hold-output) setsid sh -c 'echo $$ > "$0.tmp"; mv "$0.tmp" "$0"; exec sleep 300' "$3" &
               echo work > notes.txt; printf '%s\n' "$2" ;;
  hold-stderr) (while [ ! -e "$3" ]; do sleep 0.05; done) >/dev/null &
               echo work > notes.txt; printf '%s' "$2" ;;
  flood) setsid sh -c 'while [ ! -e "$0" ]; do sleep 0.05; done
                       yes "$1" | head -c 2097152; yes "$1" | head -c 2097152 >&2' "$3" "$4" &
         printf '%s\n' "$2" ;;
  flood-at-exit) setsid sh -c 'while [ -e /proc/$0 ] && ! grep -q "^State:.*Z" /proc/$0/status 2>/dev/null; do sleep 0.01; done
                               yes "$1" | head -c "$2"' $$ "$3" "$4" &
                 yes "$5" | head -c "$6"; printf '%s\n' "$2" ;;
  newlines-at-exit) while [ ! -e "$3" ]; do sleep 0.05; done
                    setsid sh -c 'while [ -e /proc/$0 ] && ! grep -q "^State:.*Z" /proc/$0/status 2>/dev/null; do sleep 0.01; done
                                  head -c 16384 /dev/zero | tr "\0" "\n"; : > "$1"; head -c "$2" /dev/zero | tr "\0" "\n"' $$ "$4" "$6" &
                    yes "$5" | head -c 20000; printf '%s\n' "$2" ;;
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
    seed(data());
  }

  // The workspace of the repository with its user message "U" and the assistant nodes A and B.
  void seed(const fs::path& data_folder) {
    auto store = db::Store::open(data_folder).value();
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

  // One more assistant node below the user node U.
  void add_assistant_node(const std::string& node) {
    auto store = db::Store::open(data()).value();
    ASSERT_TRUE(store->write([&](db::Tx& tx) {
      return db::nodes::upsert_local_node(
          tx, node, "ws-1",
          common::to_compact(Json{{"id", node}, {"role", "assistant"}, {"workspaceId", "ws-1"}, {"parentId", "U"},
                                  {"content", ""}}));
    }));
  }

  // Another workspace of the user on the repository at repo_path, holding the given nodes (each its
  // payload, with its "id").
  void add_workspace(const std::string& workspace, const fs::path& repo_path, const std::vector<Json>& nodes) {
    auto store = db::Store::open(data()).value();
    auto written = store->write([&](db::Tx& tx) -> Status {
      auto insert = TRY(tx.conn().prepare(
          "INSERT INTO local_workspaces (id, user_id, name, local_repo_path, folder_path, repo_path, "
          "connection_status, created_at, updated_at, local_updated_at) "
          "VALUES (?1, 'user-1', 'Workspace', ?2, ?2, ?2, 'connected', 't0', 't0', 1)"));
      TRY(insert.bind_all(workspace, repo_path.string()));
      TRY(insert.run());
      for (Json node : nodes) {
        node["workspaceId"] = workspace;
        TRY(db::nodes::upsert_local_node(tx, node.value("id", ""), workspace, common::to_compact(node)));
      }
      return {};
    });
    ASSERT_TRUE(written) << written.error();
  }

  // Holds every staging of notes.txt (`git add` runs a clean filter) until release exists: the
  // filter writes its pid to held and waits; once release exists it passes the file through at once.
  void hold_staging_until(const fs::path& held, const fs::path& release) {
    repo.git({"config", "filter.slow.clean",
              "[ -e '" + release.string() + "' ] || { echo $$ > '" + held.string() + "'; while [ ! -e '" +
                  release.string() + "' ]; do sleep 0.05; done; }; cat"});
    std::ofstream(repo.path() / ".git/info/attributes") << "notes.txt filter=slow\n";
  }

  fs::path data() const { return dir / "data"; }

  // A run's id, of this test alone: a restart stops what carries a dead instance's mark and the id
  // of one of its runs wherever it works, so tests running side by side must not share run ids.
  std::string run_id(const std::string& node) const { return "run-" + node + "-" + dir.path().filename().string(); }

  // The shutdown's bound is long enough that ending the children and finalisations in order fits
  // on a busy machine: a test that expects a shutdown within its bound then holds on shared cores.
  std::map<std::string, std::string> env() const {
    const char* path = std::getenv("PATH");
    return {{"QUILLBAY_SHUTDOWN_SECONDS", "120"},
            {"QUILLBAY_LOG_DIR", (dir / "logs").string()},
            {"QUILLBAY_WORKTREE_ROOT", (dir / "worktrees").string()},
            {"QUILLBAY_AGENT_SANDBOX_ROOT", (dir / "sandboxes").string()},
            {"QUILLBAY_SHARED_CACHE_ROOT", (dir / "shared").string()},
            {"PATH", (dir / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")}};
  }

  std::unique_ptr<test_support::InvokeSession> open_session(const fs::path& data_folder) {
    return std::make_unique<test_support::InvokeSession>(data_folder, env());
  }
  std::unique_ptr<test_support::InvokeSession> open_session() { return open_session(data()); }

  // The start of a run of the echo adapter for node (below the user node U) from the parent commit.
  Json run_intent(const std::string& node, const std::vector<std::string>& args, const std::string& parent) const {
    return run_intent(node, run_id(node), args, parent);
  }
  Json run_intent(const std::string& node, const std::string& run, const std::vector<std::string>& args,
                  const std::string& parent) const {
    return Json{{"runId", run},
                {"assistantNodeId", node},
                {"workspaceId", "ws-1"},
                {"repoPath", repo.path().string()},
                {"parentCommit", parent},
                {"agentType", "echo"},
                {"args", args},
                {"authToken", "t"},
                {"currentUserId", "user-1"},
                {"runContext",
                 {{"runId", run}, {"executionData", {{"parentId", "U"}, {"workspace_id", "ws-1"}}}}}};
  }

  // Starts a run of the echo adapter for node and waits until its ledger row names the adapter's
  // process group, "running" or, for a run that finishes at once and may be past it before the
  // first look, "finalizing" or "completed". Returns that group.
  pid_t start_run(test_support::InvokeSession& session, const std::string& node, const std::vector<std::string>& args) {
    return start_run(session, node, run_id(node), args);
  }
  pid_t start_run(test_support::InvokeSession& session, const std::string& node, const std::string& run,
                  const std::vector<std::string>& args) {
    session.call("start_agent_run", {{"intent", run_intent(node, run, args, base)}});
    pid_t group = 0;
    const bool live = test_support::eventually([&] {
      Json row = session.call("get_agent_run_ledger", {{"assistantNodeId", node}});
      const std::string status = row.is_object() ? row.value("status", "") : "";
      if ((status != "running" && status != "finalizing" && status != "completed") || !row["pid"].is_number())
        return false;
      group = static_cast<pid_t>(row["pid"].get<int64_t>());
      return true;
    });
    if (!live) {
      ADD_FAILURE() << "the run of " << node << " never became live";
      return 0;
    }
    groups_to_end.push_back(group);
    return group;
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

  // A run whose agent writes notes.txt in its worktree, starts a process in a session of its own
  // (what escapes the run's group) and keeps working.
  struct WorkingRun {
    pid_t agent_group = 0;
    pid_t escaped = 0;  // leads a session and group of its own
  };
  WorkingRun start_working_run(test_support::InvokeSession& session, const std::string& node) {
    const fs::path escaped_pid = dir / ("escaped-" + node);
    WorkingRun run;
    run.agent_group = start_run(session, node, {"work", escaped_pid.string()});
    const std::optional<pid_t> escaped = test_support::wait_for_pid_file(escaped_pid);
    EXPECT_TRUE(escaped) << "the agent of " << node << " never started its process\n" << session.stderr_text();
    if (!escaped) return run;
    groups_to_end.push_back(*escaped);
    run.escaped = *escaped;
    return run;
  }

  // What the quit (or restart) must leave of a run it cut short: the ledger row unfinalised, the
  // agent's work in its worktree, and nothing recorded after the agent's own events.
  void expect_left_for_next_start(const std::string& node) {
    const auto row = ledger(node);
    EXPECT_EQ(row.status, "running") << row.failure_reason.value_or("");
    EXPECT_FALSE(row.terminal_status);
    EXPECT_FALSE(row.cleanup_completed);
    EXPECT_EQ(common::read_file_bytes(worktree(node) / "notes.txt").value_or("?"), "draft\n");
    EXPECT_TRUE(fs::exists(sandbox(node))) << sandbox(node);
    const auto types = journal_types(run_id(node));
    EXPECT_EQ(std::count(types.begin(), types.end(), "exit"), 0) << common::to_compact(Json(types));
  }

  // What the next start makes of such a run: parked for the user, its worktree, branch and work kept.
  void expect_parked_with_work_kept(const std::string& node) {
    const auto row = ledger(node);
    EXPECT_EQ(row.status, "needs_user_action");
    EXPECT_NE(row.needs_user_action_reason.value_or("").find("The agent worktree is preserved for inspection"),
              std::string::npos)
        << row.needs_user_action_reason.value_or("");
    EXPECT_FALSE(row.cleanup_completed);
    EXPECT_EQ(common::read_file_bytes(worktree(node) / "notes.txt").value_or("?"), "draft\n");
    EXPECT_EQ(repo.try_git({"rev-parse", "--verify", "-q", "refs/heads/" + row.branch_name.value_or("?")}).exit_code, 0);
    EXPECT_TRUE(fs::exists(sandbox(node))) << sandbox(node);
  }

  // What the next start makes of a run of the "finish" agent whose finalisation a stop cut short:
  // completed, its work committed, its clean-up done.
  void expect_finished_run_committed_and_cleaned(const std::string& node) {
    const auto row = ledger(node);
    EXPECT_EQ(row.status, "completed") << row.failure_reason.value_or("");
    ASSERT_TRUE(row.output_commit_sha);
    EXPECT_EQ(repo.try_git({"show", *row.output_commit_sha + ":notes.txt"}).out, "work\n");
    EXPECT_TRUE(row.cleanup_completed);
  }

  // What a stop leaves of a run it caught before its agent was spawned: closed "cancelled" with no
  // error and no process, its worktree and branch cleaned up.
  void expect_closed_cancelled_before_spawn(test_support::InvokeSession& session, const std::string& node) {
    const auto row = ledger(node);
    EXPECT_EQ(row.status, "cancelled") << row.failure_reason.value_or("");
    EXPECT_EQ(row.terminal_status, "cancelled");
    EXPECT_FALSE(row.pid);
    EXPECT_TRUE(row.cleanup_completed);
    EXPECT_FALSE(fs::exists(worktree(node)));
    EXPECT_NE(repo.try_git({"rev-parse", "--verify", "-q", "refs/heads/quillbay/" + node}).exit_code, 0);
    const Json exit = session.wait_for_agent_event(node, "exit");
    EXPECT_EQ(exit.value("status", ""), "cancelled") << exit;
    const auto types = journal_types(run_id(node));
    EXPECT_EQ(std::count(types.begin(), types.end(), "error"), 0) << common::to_compact(Json(types));
  }

  // The run's sandbox folder (the agents' sandbox root, then the worktree's own folder name).
  fs::path sandbox(const std::string& node) { return dir / "sandboxes" / worktree(node).filename(); }

  // The restart: a harness that has answered a command has run its whole set-up.
  std::unique_ptr<test_support::InvokeSession> restart(const fs::path& data_folder) {
    auto session = open_session(data_folder);
    session->call("greet", {{"name", "again"}});
    return session;
  }
  std::unique_ptr<test_support::InvokeSession> restart() { return restart(data()); }

  // A restart on this data folder stops the group the crashed instance left for node's run, and
  // logs so.
  void expect_restart_stops_orphan(pid_t group, const std::string& node) {
    auto restarted = restart();
    EXPECT_TRUE(test_support::group_gone_within(group));
    EXPECT_NE(restarted->stderr_text().find("[AGENT_RECOVERY] event=orphan_process_group_stopped node_id=" + node),
              std::string::npos)
        << restarted->stderr_text();
    EXPECT_EQ(restarted->finish(), 0);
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

// A branch holding a live run is not deleted (its node is how the run is stopped): the run stays
// stoppable, and once stopped the branch goes.
TEST_F(HarnessInstances, ABranchHoldingALiveRunIsKeptAndTheRunStaysStoppable) {
  auto session = open_session();
  const pid_t group = start_run(*session, "A", {"quiet"});
  const Json branch{{"workspaceId", "ws-1"}, {"currentUserId", "user-1"}, {"rootNodeId", "U"}};
  EXPECT_EQ(session->call_raw("local_first_delete_branch", branch).value("error", ""),
            "Node A has a running agent; stop it before deleting its branch.");
  session->call("stop_agent", {{"sessionId", "A"}});
  EXPECT_TRUE(test_support::group_gone_within(group));
  EXPECT_EQ(session->call("local_first_delete_branch", branch)["eventType"], "node.delete");
  EXPECT_EQ(session->finish(), 0) << session->stderr_text();
}

// A steer's answer is what happened, with an agent that reads nothing until told, then copies its
// input to a file: a long steer it has room for is answered ok, one behind it that it does not take
// in time fails with the time-out's text (no program named), and once it reads the next goes. It
// has read exactly the steers answered ok.
TEST_F(HarnessInstances, ASteerAnsweredWithAnErrorNeverReachesTheAgent) {
  auto session = open_session();
  const fs::path go = dir / "go", received = dir / "received";
  start_run(*session, "A", {"late", go.string(), received.string()});
  auto steer = [&](const std::string& content) {
    const Json reply = session->call_raw("steer_agent_run", {{"assistantNodeId", "A"}, {"content", content}, {"idempotencyKey", "k"}});
    return reply.contains("ok") ? std::string("ok") : reply.value("error", "?");
  };
  const std::string answered(40 << 10, 'a'), behind(40 << 10, 'b');
  const std::string timed_out = "The agent did not take the steering message within 5 seconds; it was not delivered.";
  EXPECT_EQ(steer(answered), "ok");
  EXPECT_EQ(steer(behind), timed_out);
  std::ofstream(go).close();
  EXPECT_EQ(steer("after"), "ok");

  std::vector<std::string> read;
  EXPECT_TRUE(test_support::eventually([&] {
    read.clear();
    std::istringstream lines(common::read_file_bytes(received).value_or(""));
    for (std::string line; std::getline(lines, line);)
      read.push_back(common::parse_json(line).value_or(Json::object()).value("content", "not a steer"));
    return !read.empty() && read.back() == "after";
  }));
  EXPECT_TRUE(read == (std::vector<std::string>{answered, "after"})) << read.size() << " lines read";
  EXPECT_EQ(session->wait_for_agent_event("A", "provider_steer_failed").value("error", ""), timed_out);
  session->call("stop_agent", {{"sessionId", "A"}});
  EXPECT_EQ(session->finish(), 0) << session->stderr_text();
}

// A run admitted and not yet spawned (its checkout held by a smudge filter, as a large-file filter
// may hold it) holds its branch and its workspace as a live run does, and a stop of it ends its git,
// never starts its agent and closes it "cancelled", cleaned up; then the branch and the workspace go.
TEST_F(HarnessInstances, ARunBeingSetUpHoldsItsBranchAndWorkspaceAndItsStopCancelsTheSetUp) {
  const fs::path held = dir / "smudge-held", hold = dir / "smudge-hold", spawned = dir / "agent-spawned";
  std::ofstream(hold) << "hold\n";
  repo.write(".gitattributes", "*.txt filter=held\n");
  repo.write("big.txt", "large\n");
  const std::string parent = repo.commit_all("large file");
  repo.git({"config", "filter.held.smudge",
            "echo $$ > '" + held.string() + "'; while [ -e '" + hold.string() + "' ]; do sleep 0.05; done; cat"});

  auto session = open_session();
  // Were the agent ever started, it would leave its mark outside the worktree.
  session->call("start_agent_run", {{"intent", run_intent("A", {"mark", spawned.string()}, parent)}});
  const auto filter = test_support::wait_for_pid_file(held);
  ASSERT_TRUE(filter) << "the checkout never reached the filter\n" << session->stderr_text();
  const pid_t git_group = ::getpgid(*filter);
  groups_to_end.push_back(git_group);
  EXPECT_EQ(ledger("A").status, "preparing_worktree");

  const Json branch{{"workspaceId", "ws-1"}, {"currentUserId", "user-1"}, {"rootNodeId", "U"}};
  const Json workspace{{"workspaceId", "ws-1"}, {"currentUserId", "user-1"}};
  EXPECT_EQ(session->call_raw("local_first_delete_branch", branch).value("error", ""),
            "Node A has a running agent; stop it before deleting its branch.");
  EXPECT_EQ(session->call_raw("local_first_delete_workspace", workspace).value("error", ""),
            "Node A has a running agent; stop it before deleting its workspace.");

  // The stop answers as a live run's does, once the run is closed and cleaned up.
  EXPECT_TRUE(session->call_raw("stop_agent", {{"sessionId", "A"}}).contains("ok"));
  EXPECT_TRUE(test_support::group_gone_within(git_group));
  fs::remove(hold);
  expect_closed_cancelled_before_spawn(*session, "A");

  EXPECT_EQ(session->call("local_first_delete_branch", branch)["eventType"], "node.delete");
  EXPECT_EQ(session->call("local_first_delete_workspace", workspace)["eventType"], "workspace.delete");
  EXPECT_EQ(session->finish(), 0) << session->stderr_text();
  EXPECT_FALSE(fs::exists(spawned));
}

// A set-up whose git never ends (blocked opening a pipe where it reads the repository's excludes)
// is ended by a stop all the same.
TEST_F(HarnessInstances, AStopEndsASetUpWhoseGitNeverEnds) {
  const fs::path spawned = dir / "agent-spawned", exclude = repo.path() / ".git" / "info" / "exclude";
  fs::create_directories(exclude.parent_path());
  fs::remove(exclude);
  ASSERT_EQ(::mkfifo(exclude.c_str(), 0600), 0);

  auto session = open_session();
  session->call("start_agent_run", {{"intent", run_intent("A", {"mark", spawned.string()}, base)}});
  EXPECT_TRUE(test_support::eventually([&] {
    return common::read_file_bytes(dir / "logs" / "backend.log").value_or("").find("operation=worktree_create") !=
           std::string::npos;
  })) << "the worktree creation never began";
  EXPECT_TRUE(session->call_raw("stop_agent", {{"sessionId", "A"}}).contains("ok"));
  expect_closed_cancelled_before_spawn(*session, "A");
  fs::remove(exclude);
  EXPECT_EQ(session->finish(), 0) << session->stderr_text();
  EXPECT_FALSE(fs::exists(spawned));
}

// A stop of a run whose set-up waits for its repository, which another run's finalisation holds
// (its `git add` held in a clean filter), ends the wait: the stop answers, the run closes
// "cancelled" and cleaned up and its agent never starts, all while the other run still holds the
// repository; that run then completes.
TEST_F(HarnessInstances, AStopEndsASetUpWaitingForItsRepositoryWithoutWaitingForTheHolder) {
  const fs::path held = dir / "filter-held", release = dir / "filter-release", spawned = dir / "agent-spawned";
  hold_staging_until(held, release);
  auto session = open_session();
  start_run(*session, "A", {"finish", kStopLine});
  const std::optional<pid_t> filter = test_support::wait_for_pid_file(held);
  ASSERT_TRUE(filter) << "the finalisation never staged the run's work\n" << session->stderr_text();
  groups_to_end.push_back(::getpgid(*filter));

  session->call("start_agent_run", {{"intent", run_intent("B", {"mark", spawned.string()}, base)}});
  EXPECT_TRUE(test_support::eventually([&] {
    return session->call("get_agent_run_ledger", {{"assistantNodeId", "B"}}).value("status", "") ==
           "preparing_worktree";
  })) << "the set-up never began making the worktree";
  const Json stopped = session->call_raw("stop_agent", {{"sessionId", "B"}});
  EXPECT_TRUE(stopped.contains("ok")) << stopped;
  expect_closed_cancelled_before_spawn(*session, "B");
  // The other run still holds the repository.
  EXPECT_FALSE(test_support::group_gone(::getpgid(*filter)));
  EXPECT_EQ(ledger("A").status, "finalizing");

  std::ofstream(release) << "go\n";
  EXPECT_TRUE(test_support::eventually([&] { return ledger("A").status == "completed"; }))
      << ledger("A").failure_reason.value_or("");
  EXPECT_EQ(session->finish(), 0) << session->stderr_text();
  EXPECT_FALSE(fs::exists(spawned));
}

// A run's start and a deletion taking its node (the branch holding it, or its whole workspace), in
// either order or in one write (the start on the blocking pool, the deletion on the call lane): the
// first to commit wins. A run is admitted only for a live node of a live workspace and then holds
// its branch and its workspace, so it stays stoppable; a start that comes too late is refused with
// the node not found, and no agent starts.
TEST_F(HarnessInstances, OfARunsStartAndADeletionTakingItsNodeTheFirstToCommitWins) {
  enum class Order { deletion_first, start_first, one_write };
  struct Case {
    std::string deletion;  // the command's object: "branch" or "workspace"
    Order order;
    std::string name;
  };
  std::vector<Case> cases;
  for (const char* deletion : {"branch", "workspace"})
    for (const auto& [order, name] : {std::pair{Order::deletion_first, "deletion first"},
                                      std::pair{Order::start_first, "start first"},
                                      std::pair{Order::one_write, "one write"}})
      cases.push_back({deletion, order, std::string(deletion) + ", " + name});
  // A workspace of each case's own on the repository, with a user node and its assistant node.
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string user = "U" + std::to_string(i), node = "A" + std::to_string(i);
    add_workspace("ws-c" + std::to_string(i), repo.path(),
                  {Json{{"id", user}, {"role", "user"}, {"content", "Add a retry."}},
                   Json{{"id", node}, {"role", "assistant"}, {"parentId", user}, {"content", ""}}});
  }

  auto session = open_session();
  std::vector<fs::path> refused_marks;  // where the agents of refused starts would have left a mark
  std::set<std::string> deletions_refused;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string workspace = "ws-c" + std::to_string(i), user = "U" + std::to_string(i),
                      node = "A" + std::to_string(i);
    const fs::path mark = dir / ("agent-spawned-" + node);
    Json intent = run_intent(node, {"mark", mark.string()}, base);
    intent["workspaceId"] = workspace;
    intent["runContext"]["executionData"] = {{"parentId", user}, {"workspace_id", workspace}};
    const Json start{{"intent", intent}};
    const std::string command = "local_first_delete_" + c.deletion;
    Json deletion{{"workspaceId", workspace}, {"currentUserId", "user-1"}};
    if (c.deletion == "branch") deletion["rootNodeId"] = user;

    Json started, deleted;
    if (c.order == Order::deletion_first) {
      deleted = session->call_raw(command, deletion);
      started = session->call_raw("start_agent_run", start);
    } else if (c.order == Order::start_first) {
      started = session->call_raw("start_agent_run", start);
      deleted = session->call_raw(command, deletion);
    } else {
      const auto ids = session->send_together({{"start_agent_run", start}, {command, deletion}});
      started = session->wait_for_reply(ids[0]);
      deleted = session->wait_for_reply(ids[1]);
    }
    ASSERT_TRUE(started.contains("ok") != deleted.contains("ok")) << "exactly one wins: " << started << " " << deleted;
    if (deleted.contains("ok")) {
      EXPECT_EQ(started.value("error", ""), "Agent node " + node + " was not found.") << started;
      EXPECT_TRUE(session->call("get_agent_run_ledger", {{"assistantNodeId", node}}).is_null());
      refused_marks.push_back(mark);
      continue;
    }
    EXPECT_EQ(deleted.value("error", ""),
              "Node " + node + " has a running agent; stop it before deleting its " + c.deletion + ".");
    deletions_refused.insert(c.deletion);
    // The run is stoppable wherever it is (being set up or live), and then the deletion goes.
    const Json stopped = session->call_raw("stop_agent", {{"sessionId", node}});
    EXPECT_TRUE(stopped.contains("ok")) << stopped;
    const Json row = session->call("get_agent_run_ledger", {{"assistantNodeId", node}});
    EXPECT_EQ(row.value("status", ""), "cancelled") << row;
    EXPECT_TRUE(session->call_raw(command, deletion).contains("ok"));
  }
  EXPECT_EQ(session->finish(), 0) << session->stderr_text();
  EXPECT_GE(refused_marks.size(), 2u);  // a start after the deletion is always refused
  EXPECT_EQ(deletions_refused.size(), 2u);  // and so is a deletion after the start
  for (const fs::path& mark : refused_marks) EXPECT_FALSE(fs::exists(mark)) << mark;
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
  // "/", carrying the mark of a dead instance of this data folder and that row's run id.
  const pid_t users = start_bystander(worktree("A"), {});
  const std::string dead_mark =
      process_table::mark_with_data_folder("1.1", process_table::data_folder_identity(data()).value());
  const pid_t named = start_bystander("/", {{"QUILLBAY_INSTANCE", dead_mark}, {"QUILLBAY_RUN_ID", run_id("D")}});
  {
    auto store = db::Store::open(data()).value();
    ASSERT_TRUE(store->write([&](db::Tx& tx) -> Status {
      auto insert = TRY(tx.conn().prepare(
          "INSERT INTO agent_run_ledger (run_id, assistant_node_id, repo_path, worktree_path, pid, agent_type, status, "
          "phase, started_at, updated_at) VALUES (?3, 'D', ?1, '/', ?2, 'echo', 'running', 'running', 1, 1)"));
      TRY(insert.bind_all(repo.path().string(), static_cast<int64_t>(named), run_id("D")));
      TRY(insert.run());
      return {};
    }));
  }

  auto restarted = restart();
  EXPECT_TRUE(test_support::group_gone_within(a));
  EXPECT_TRUE(test_support::group_gone_within(b));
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

// A run whose agent left a process in its group and finished: the run completes and is cleaned up,
// the process works on. Killed after that, the harness leaves it running; the restart stops it,
// whatever the state of its run.
TEST_F(HarnessInstances, ARestartStopsWhatAFinishedRunLeftRunning) {
  const fs::path left_pid = dir / "left";
  auto crashed = open_session();
  start_run(*crashed, "A", {"linger", kStopLine, left_pid.string()});
  const auto left = test_support::wait_for_pid_file(left_pid);
  ASSERT_TRUE(left) << crashed->stderr_text();
  const pid_t left_group = ::getpgid(*left);  // the finished adapter's
  groups_to_end.push_back(left_group);
  ASSERT_TRUE(test_support::eventually(
      [&] { return crashed->call("get_agent_run_ledger", {{"assistantNodeId", "A"}}).value("phase", "") == "cleaned"; }))
      << crashed->stderr_text();
  crashed->kill_hard();
  ASSERT_FALSE(test_support::group_gone(left_group));

  expect_restart_stops_orphan(left_group, "A");
  EXPECT_EQ(ledger("A").status, "completed");
}

// Two data folders whose crashed instances each left a run of one id working: a start on either
// stops only what its own folder's instance left.
TEST_F(HarnessInstances, ARestartLeavesAnotherDataFoldersOrphansAlone) {
  const fs::path other = dir / "data-b";
  seed(other);
  auto crashed = open_session();
  const pid_t ours = start_run(*crashed, "A", {"quiet"});
  crashed->kill_hard();
  auto crashed_other = open_session(other);
  const pid_t theirs = start_run(*crashed_other, "B", run_id("A"), {"quiet"});
  crashed_other->kill_hard();

  auto restarted_other = restart(other);
  EXPECT_TRUE(test_support::group_gone_within(theirs));
  EXPECT_FALSE(test_support::group_gone(ours));
  const std::string other_log = restarted_other->stderr_text();
  EXPECT_NE(other_log.find(common::cat("[AGENT_RECOVERY] event=orphan_process_group_stopped node_id=B pid=", theirs)),
            std::string::npos)
      << other_log;
  EXPECT_EQ(occurrences(other_log, "event=orphan_process_group_stopped"), 1u) << other_log;
  EXPECT_EQ(restarted_other->finish(), 0);

  expect_restart_stops_orphan(ours, "A");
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
  const auto filter = test_support::wait_for_pid_file(held);
  ASSERT_TRUE(filter) << "the finalisation never staged the run's work\n" << crashed->stderr_text();
  const pid_t git_group = ::getpgid(*filter);
  groups_to_end.push_back(git_group);
  crashed->kill_hard();
  ASSERT_TRUE(fs::exists(repo.path() / ".git/worktrees/A/index.lock"));

  auto restarted = restart();
  EXPECT_TRUE(test_support::group_gone_within(git_group));
  EXPECT_EQ(restarted->finish(), 0) << restarted->stderr_text();
  expect_finished_run_committed_and_cleaned("A");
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
  const auto hook = test_support::wait_for_pid_file(held);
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
  const auto types = journal_types(run_id("A"));
  EXPECT_EQ(std::count(types.begin(), types.end(), "finalize_ack"), 1) << common::to_compact(Json(types));
}

// Killed with runs in every state, after which the repository is renamed: the restart stops what
// the crashed instance left all the same, as its runs' marks and worktrees tie it to this data
// folder wherever the repository went. A's agent working and the process it started in a session
// of its own, what completed B and failed C left running, and the git of D's checkout, held in a
// smudge filter in D's new worktree.
TEST_F(HarnessInstances, ARestartStopsTheCrashedInstancesLeftoversThoughItsRepositoryWasRenamed) {
  for (const char* node : {"C", "D"}) add_assistant_node(node);
  const fs::path left_b = dir / "left-B", left_c = dir / "left-C";
  const fs::path held = dir / "smudge-held", hold = dir / "smudge-hold";
  auto crashed = open_session();
  const WorkingRun working = start_working_run(*crashed, "A");
  start_run(*crashed, "B", {"linger", kStopLine, left_b.string()});
  start_run(*crashed, "C", {"linger", "no event", left_c.string()});
  std::map<std::string, pid_t> left;  // node -> a group it left
  left["A"] = working.agent_group;
  for (const auto& [node, file] : {std::pair{"B", left_b}, std::pair{"C", left_c}}) {
    const auto pid = test_support::wait_for_pid_file(file);
    ASSERT_TRUE(pid) << crashed->stderr_text();
    left[node] = ::getpgid(*pid);
    groups_to_end.push_back(left[node]);
  }
  // Both clean-ups are over before the test writes to the repository: C's deletes its branch, and
  // git locks the repository's config for that.
  ASSERT_TRUE(test_support::eventually([&] {
    const Json c = crashed->call("get_agent_run_ledger", {{"assistantNodeId", "C"}});
    return crashed->call("get_agent_run_ledger", {{"assistantNodeId", "B"}}).value("phase", "") == "cleaned" &&
           c.value("status", "") == "failed" && c.value("phase", "") == "cleaned";
  })) << crashed->stderr_text();

  std::ofstream(hold) << "hold\n";
  repo.write(".gitattributes", "*.txt filter=held\n");
  repo.write("big.txt", "large\n");
  const std::string parent = repo.commit_all("large file");
  repo.git({"config", "filter.held.smudge",
            "echo $$ > '" + held.string() + "'; while [ -e '" + hold.string() + "' ]; do sleep 0.05; done; cat"});
  crashed->call("start_agent_run", {{"intent", run_intent("D", {"quiet"}, parent)}});
  const auto filter = test_support::wait_for_pid_file(held);
  ASSERT_TRUE(filter) << "the checkout never reached the filter\n" << crashed->stderr_text();
  left["D"] = ::getpgid(*filter);
  groups_to_end.push_back(left["D"]);
  ASSERT_EQ(ledger("D").status, "preparing_worktree");
  crashed->kill_hard();
  fs::rename(repo.path(), dir / "repo-renamed");

  auto restarted = restart();
  for (const auto& [node, group] : left) EXPECT_TRUE(test_support::group_gone_within(group)) << node;
  EXPECT_TRUE(test_support::group_gone_within(working.escaped));
  const std::string log = restarted->stderr_text();
  for (const auto& [node, group] : left)
    EXPECT_NE(log.find(common::cat("[AGENT_RECOVERY] event=orphan_process_group_stopped node_id=", node, " pid=", group)),
              std::string::npos)
        << log;
  EXPECT_EQ(restarted->finish(), 0) << restarted->stderr_text();
}

// Killed with a run's set-up held in a smudge filter (in a second repository, as the first is held
// by the other run) and another run's finalisation held in a clean filter, after which each
// repository is renamed away and a new one made at its path: the new repository has no entry for
// the runs' worktrees, and the restart stops what the crashed instance left all the same (each
// `git worktree add`, `git reset --hard`, `git add` and the filters they ran), leaving no process
// that carries its mark.
TEST_F(HarnessInstances, ARestartStopsTheCrashedInstancesGitsThoughANewRepositorySitsAtItsPath) {
  const fs::path clean_held = dir / "clean-held", smudge_held = dir / "smudge-held", hold = dir / "smudge-hold";
  test_support::GitRepo other(dir / "repo-b");
  other.write(".gitattributes", "*.txt filter=held\n");
  other.write("big.txt", "large\n");
  const std::string other_base = other.commit_all("large file");
  other.git({"config", "filter.held.smudge",
             "echo $$ > '" + smudge_held.string() + "'; while [ -e '" + hold.string() + "' ]; do sleep 0.05; done; cat"});
  std::ofstream(hold) << "hold\n";
  add_workspace("ws-b", other.path(), {Json{{"id", "D"}, {"role", "assistant"}, {"content", ""}}});
  repo.git({"config", "filter.slow.clean",
            "[ -e '" + clean_held.string() + "' ] || { echo $$ > '" + clean_held.string() + "'; exec sleep 300; }; cat"});
  std::ofstream(repo.path() / ".git/info/attributes") << "notes.txt filter=slow\n";

  auto crashed = open_session();
  start_run(*crashed, "A", {"finish", kStopLine});
  Json setup = run_intent("D", {"quiet"}, other_base);
  setup["workspaceId"] = "ws-b";
  setup["repoPath"] = other.path().string();
  setup["runContext"]["executionData"] = {{"workspace_id", "ws-b"}};
  crashed->call("start_agent_run", {{"intent", setup}});
  std::map<std::string, pid_t> left;  // node -> the group of its held git
  for (const auto& [node, file] : {std::pair{"A", clean_held}, std::pair{"D", smudge_held}}) {
    const auto filter = test_support::wait_for_pid_file(file);
    ASSERT_TRUE(filter) << node << "'s git never reached its filter\n" << crashed->stderr_text();
    left[node] = ::getpgid(*filter);
    groups_to_end.push_back(left[node]);
  }
  const std::string crashed_mark =
      process_table::environment_value(left["A"], process_table::kInstanceVariable).value_or("?");
  ASSERT_EQ(ledger("A").status, "finalizing");
  ASSERT_EQ(ledger("D").status, "preparing_worktree");
  crashed->kill_hard();

  for (const test_support::GitRepo* held : {&repo, &other}) {
    fs::rename(held->path(), held->path().string() + "-renamed");
    test_support::GitRepo made_anew(held->path());
    made_anew.write("README.md", "another\n");
    made_anew.commit_all("another repository");
  }
  auto restarted = restart();
  // One wait for all, so that what a fault leaves running fails the test well within its time.
  std::vector<std::string> running;
  EXPECT_TRUE(test_support::eventually([&] {
    running.clear();
    for (const auto& [node, group] : left)
      if (!test_support::group_gone(group)) running.push_back(node);
    return running.empty();
  })) << "the held git of " << common::to_compact(Json(running)) << " runs on";
  const std::string log = restarted->stderr_text();
  for (const auto& [node, group] : left)
    EXPECT_NE(log.find(common::cat("[AGENT_RECOVERY] event=orphan_process_group_stopped node_id=", node, " pid=", group)),
              std::string::npos)
        << log;
  std::vector<pid_t> marked;
  EXPECT_TRUE(test_support::eventually([&] {
    marked.clear();
    process_table::for_each_process([&](const process_table::ProcessEntry& p) {
      if (!p.zombie() && process_table::environment_value(p.pid, process_table::kInstanceVariable) == crashed_mark)
        marked.push_back(p.pid);
    });
    return marked.empty();
  })) << "left running: " << common::to_compact(Json(marked));
  // Were a held git left running, the restart's own git in that worktree would wait on it.
  for (const auto& [node, group] : left) ::kill(-group, SIGKILL);
  fs::remove(hold);
  EXPECT_EQ(restarted->finish(), 0) << restarted->stderr_text();
}

// What an earlier version left (its mark names no data folder, so it may be another folder's) is
// stopped as it was before marks named their folder: while it works in the worktree of an
// unfinished run of this store, with that run's id or none; with that id elsewhere, it is not.
TEST_F(HarnessInstances, ARestartStopsWhatAnEarlierVersionLeftOnlyInAnUnfinishedRunsWorktree) {
  auto crashed = open_session();
  const pid_t agent = start_run(*crashed, "A", {"quiet"});
  crashed->kill_hard();
  const std::map<std::string, std::string> earlier_mark{{"QUILLBAY_INSTANCE", "1.1"}};
  std::map<std::string, std::string> earlier_mark_of_a = earlier_mark;
  earlier_mark_of_a["QUILLBAY_RUN_ID"] = run_id("A");
  const pid_t git_in_worktree = start_bystander(worktree("A"), earlier_mark);
  const pid_t adapter_in_worktree = start_bystander(worktree("A"), earlier_mark_of_a);
  const pid_t adapter_elsewhere = start_bystander(dir.path(), earlier_mark_of_a);

  auto restarted = restart();
  EXPECT_TRUE(test_support::group_gone_within(agent));
  EXPECT_TRUE(test_support::group_gone_within(git_in_worktree));
  EXPECT_TRUE(test_support::group_gone_within(adapter_in_worktree));
  EXPECT_FALSE(test_support::group_gone(adapter_elsewhere));
  EXPECT_EQ(restarted->finish(), 0) << restarted->stderr_text();
}

// Quitting (a termination signal) ends the agents' process groups but leaves their runs as a crash
// would: the next start resumes, parks or finalises them from what the store and the worktree hold.
using QuitLeavesRuns = HarnessInstances;

TEST_F(QuitLeavesRuns, ARunCutShortKeepsItsWorkAndTheNextStartParksItAndStopsWhatEscapedIt) {
  auto quitting = open_session();
  const pid_t group = start_run(*quitting, "A", {"quiet"});
  const WorkingRun working = start_working_run(*quitting, "B");
  const pid_t escaped = working.escaped;
  ASSERT_FALSE(HasFailure());
  ::kill(quitting->pid(), SIGTERM);
  EXPECT_EQ(quitting->finish(), 128 + SIGTERM) << quitting->stderr_text();

  // The agents' groups ended; what left them survives the quit; the runs are as they were.
  EXPECT_TRUE(test_support::group_gone(group));
  EXPECT_TRUE(test_support::group_gone(working.agent_group));
  EXPECT_FALSE(test_support::group_gone(escaped));
  expect_left_for_next_start("B");
  EXPECT_EQ(ledger("A").status, "running");

  auto next = restart();
  EXPECT_TRUE(test_support::group_gone_within(escaped));
  for (const char* node : {"A", "B"}) {
    SCOPED_TRACE(node);
    EXPECT_EQ(ledger(node).status, "needs_user_action");
  }
  expect_parked_with_work_kept("B");
  EXPECT_NE(next->stderr_text().find("[AGENT_RECOVERY] event=orphan_process_group_stopped node_id=B"), std::string::npos)
      << next->stderr_text();
  EXPECT_EQ(next->finish(), 0);
}

// A quit that lands while a finished run's git stages its work (a clean filter holds `git add` until
// released) gives the finalisation its grace, then ends that git with every other child; the
// failure it causes is not the run's and is not recorded, and the next start finalises the run from
// its journal.
TEST_F(QuitLeavesRuns, AQuitDuringAFinalisationLeavesItToTheNextStartWhichCompletesIt) {
  const fs::path held = dir / "filter-held", release = dir / "filter-release";
  hold_staging_until(held, release);
  auto quitting = open_session();
  start_run(*quitting, "A", {"finish", kStopLine});
  const std::optional<pid_t> filter = test_support::wait_for_pid_file(held);
  ASSERT_TRUE(filter) << "the finalisation never staged the run's work\n" << quitting->stderr_text();
  const pid_t git_group = ::getpgid(*filter);
  groups_to_end.push_back(git_group);
  ::kill(quitting->pid(), SIGTERM);
  EXPECT_EQ(quitting->finish(), 128 + SIGTERM) << quitting->stderr_text();

  EXPECT_TRUE(test_support::group_gone(git_group));
  const auto left = ledger("A");
  EXPECT_EQ(left.status, "finalizing") << left.failure_reason.value_or("");
  EXPECT_FALSE(left.terminal_status);
  EXPECT_FALSE(left.needs_user_action_reason) << *left.needs_user_action_reason;
  // The failure is the stop's, and says how the git (or the filter it ran, whichever the signal
  // ended first) ended.
  const std::string quit_log = quitting->stderr_text();
  const size_t abandoned = quit_log.find("[RCSTRM] finalize_abandoned_at_shutdown session_id=A");
  ASSERT_NE(abandoned, std::string::npos) << quit_log;
  const std::string abandoned_entry = quit_log.substr(abandoned, quit_log.find("\n[", abandoned) - abandoned);
  EXPECT_NE(abandoned_entry.find(stop_gate::kEndedByTheStop), std::string::npos) << abandoned_entry;
  EXPECT_NE(abandoned_entry.find("signal"), std::string::npos) << abandoned_entry;

  std::ofstream(release) << "go\n";
  auto next = restart();
  EXPECT_EQ(next->finish(), 0) << next->stderr_text();
  expect_finished_run_committed_and_cleaned("A");
}

// The page's restart command runs the same shutdown as quitting before the process image is
// replaced: the run's and the terminal's process groups end, the run is left as a quit leaves it,
// the terminal's worktree is cleaned, and the new image (same process, same standard input) takes
// the data folder's lock, stops what escaped the old image's run and parks that run, exactly as a
// start after a quit does.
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
  const pid_t quit_escaped = start_working_run(*quitting, "C").escaped;
  ASSERT_FALSE(HasFailure());
  ::kill(quitting->pid(), SIGTERM);
  EXPECT_EQ(quitting->finish(), 128 + SIGTERM) << quitting->stderr_text();
  expect_left_for_next_start("C");

  auto session = open_terminal_session();
  const Live restarted = start_run_and_terminal(*session, "B");
  const pid_t restart_escaped = start_working_run(*session, "D").escaped;
  ASSERT_FALSE(HasFailure());
  // The start after the quit parked the quit's runs and stopped what escaped them.
  EXPECT_TRUE(test_support::group_gone_within(quit_escaped));
  expect_parked_with_work_kept("C");
  session->send("plugin:process|restart", Json::object());
  // The old image reads nothing after the restart line: what follows is the new image's once the
  // shutdown is done.
  ASSERT_TRUE(test_support::eventually([&] { return occurrences(backend_log(), "[Shutdown] Done") >= 2; }))
      << backend_log();
  ASSERT_EQ(occurrences(backend_log(), "[Shutdown] Done"), 2u) << backend_log();
  EXPECT_EQ(session->call("greet", {{"name", "again"}}), "Hello, again! You've been greeted from the Quillbay back end!");

  for (const Live& live : {quit, restarted}) {
    EXPECT_TRUE(test_support::group_gone(live.run_group));
    EXPECT_TRUE(test_support::group_gone(live.shell_group));
    EXPECT_FALSE(fs::exists(live.terminal_worktree)) << live.terminal_worktree;
  }
  // The new image stopped what escaped the old image's run (its mark names the same process, but
  // not this image) and parked its runs as the start after the quit parked the quit's.
  EXPECT_TRUE(test_support::group_gone_within(restart_escaped));
  expect_parked_with_work_kept("D");
  for (const auto& [after_restart, after_quit] : {std::pair{"B", "A"}, std::pair{"D", "C"}}) {
    SCOPED_TRACE(after_restart);
    const auto row = ledger(after_restart);
    const auto quit_row = ledger(after_quit);
    EXPECT_EQ(row.status, quit_row.status);
    EXPECT_EQ(row.phase, quit_row.phase);
    EXPECT_EQ(row.failure_reason, quit_row.failure_reason);
    EXPECT_EQ(row.needs_user_action_reason, quit_row.needs_user_action_reason);
    EXPECT_EQ(row.cleanup_completed, quit_row.cleanup_completed);
    EXPECT_EQ(journal_types(run_id(after_restart)), journal_types(run_id(after_quit)));
  }
  const std::string log = session->stderr_text();
  EXPECT_NE(log.find("[AGENT_RECOVERY] event=orphan_process_group_stopped node_id=D"), std::string::npos) << log;
  // Every start took the data folder's lock.
  EXPECT_EQ(occurrences(backend_log(), kSecondHarnessLine), 0u);
  EXPECT_EQ(session->finish(), 0) << session->stderr_text();
}

// A harness image that replaced another in the same process inherits the children the image
// before it left unreaped, as a restart whose shutdown ran past its bound leaves its runs' adapters:
// it reaps the one that had ended and the other as it ends, so neither stays a zombie for the
// harness's life. Its exit does not wait for one that runs on in a session of its own, which no
// group's end reaches: the reaping ends with the shutdown. The image before is a shell that starts
// them and becomes the harness.
TEST_F(HarnessInstances, ANewImageReapsTheChildrenTheImageBeforeItLeft) {
  const fs::path ended_pid = dir / "ended", later_pid = dir / "later", apart_pid = dir / "apart", go = dir / "go";
  const std::string before =
      "true & echo $! > '" + ended_pid.string() + "'; (while [ ! -e '" + go.string() + "' ]; do sleep 0.05; done) & " +
      "echo $! > '" + later_pid.string() + "'; setsid sleep 300 </dev/null >/dev/null 2>&1 & " + "echo $! > '" +
      apart_pid.string() + "'; exec \"$@\"";
  test_support::InvokeSession session(data(), env(), {}, {"/bin/sh", "-c", before, "sh"});
  session.call("greet", {{"name", "x"}});
  const auto ended = test_support::read_pid(ended_pid), later = test_support::read_pid(later_pid),
             apart = test_support::read_pid(apart_pid);
  ASSERT_TRUE(ended && later && apart);
  groups_to_end.push_back(*apart);
  auto its_child = [&](pid_t pid) {
    const auto entry = process_table::read_process(pid);
    return entry && entry->ppid == session.pid();
  };
  EXPECT_TRUE(test_support::eventually([&] { return !its_child(*ended); }));
  ASSERT_TRUE(its_child(*later));
  std::ofstream(go) << "go\n";
  EXPECT_TRUE(test_support::eventually([&] { return !its_child(*later); }));
  ASSERT_TRUE(its_child(*apart));
  EXPECT_EQ(session.finish(), 0) << session.stderr_text();
  EXPECT_NE(session.stderr_text().find("[Shutdown] Stopped waiting for the children an earlier image left count=1"),
            std::string::npos)
      << session.stderr_text();
  EXPECT_FALSE(test_support::group_gone(*apart)) << "the harness ended the child of a session of its own";
}

}  // namespace

namespace {

// Waits until the process has ended (gone from the table or a zombie).
bool ended(pid_t pid) {
  return test_support::eventually([&] {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    return !std::getline(in, stat) || stat.substr(stat.rfind(')') + 1).starts_with(" Z");
  });
}


using OrphanStopOutsideWorktree = HarnessInstances;

// The adapter of a run started a process that left the worktree and then exited; the harness was
// killed with -9 before it finalised the run. The restart stops that process with the run's group:
// it carries the dead instance's mark and the run's id, wherever it works.
TEST_F(OrphanStopOutsideWorktree, ARestartStopsAnOrphanOfTheRunThatWorksOutsideTheWorktree) {
  const fs::path escaped_pid = dir / "escaped", adapter_pid = dir / "adapter", go = dir / "go";
  auto crashed = open_session();
  const pid_t group =
      start_run(*crashed, "A", {"escape", escaped_pid.string(), adapter_pid.string(), go.string()});
  const auto escaped = test_support::wait_for_pid_file(escaped_pid);
  const auto adapter = test_support::wait_for_pid_file(adapter_pid);
  ASSERT_TRUE(escaped && adapter) << crashed->stderr_text();
  crashed->kill_hard();
  std::ofstream(go) << "go\n";
  ASSERT_TRUE(ended(*adapter));
  ASSERT_FALSE(test_support::group_gone(group));
  ASSERT_EQ(::getpgid(*escaped), group);

  expect_restart_stops_orphan(group, "A");
}

class StartupFileReads : public HarnessInstances {
 protected:
  // A run whose agent rewrote its worktree's ".git" to name a folder of its own whose "gitdir" is a
  // FIFO, left by a harness killed with -9 while the agent still ran. Returns the agent's pid.
  pid_t crash_with_fifo_in_worktree() {
    const fs::path agent_pid = dir / "agent";
    auto crashed = open_session();
    start_run(*crashed, "A", {"fifo", agent_pid.string()});
    const auto agent = test_support::wait_for_pid_file(agent_pid);
    EXPECT_TRUE(agent) << crashed->stderr_text();
    crashed->kill_hard();
    fifo = worktree("A") / "evil" / "gitdir";
    EXPECT_TRUE(fs::is_fifo(fifo));
    return agent.value_or(0);
  }

  // Waits until the starting harness has written its set-up start line.
  void wait_for_setup_start(test_support::InvokeSession& session) {
    for (int i = 0; i < 3000 && session.stderr_text().find("[Setup] Starting") == std::string::npos; ++i)
      std::this_thread::sleep_for(20ms);
    ASSERT_NE(session.stderr_text().find("[Setup] Starting"), std::string::npos) << session.stderr_text();
  }

  fs::path fifo;
};

// A FIFO the agent put where the worktree check reads git's link back never blocks the start: it is
// refused with a log line, the worktree is not taken as the run's, and the run's agent is stopped by
// its run id all the same.
TEST_F(StartupFileReads, AFifoInARunsWorktreeNeitherBlocksTheStartNorIsRead) {
  const pid_t agent = crash_with_fifo_in_worktree();
  ASSERT_GT(agent, 0);

  auto restarted = open_session();
  const common::Json greeting = restarted->call("greet", {{"name", "again"}}, 60s);
  EXPECT_FALSE(greeting.is_null()) << restarted->stderr_text();
  const std::string log = restarted->stderr_text();
  EXPECT_NE(log.find("[AGENT_WORKTREE] event=git_file_refused path=" + fifo.string()), std::string::npos) << log;
  EXPECT_TRUE(ended(agent));
  EXPECT_EQ(restarted->finish(), 0) << restarted->stderr_text();
}

// SIGTERM sent while such a start runs ends the harness in order, with 128 + SIGTERM.
TEST_F(StartupFileReads, SigtermDuringTheStartEndsTheHarness) {
  crash_with_fifo_in_worktree();
  auto restarted = open_session();
  wait_for_setup_start(*restarted);
  ASSERT_EQ(::kill(restarted->pid(), SIGTERM), 0);
  EXPECT_EQ(restarted->finish(60s), 128 + SIGTERM) << restarted->stderr_text();
}

// SIGTERM while the set-up waits on a child (the restart's finalisation of a run whose journal
// ended, its `git add` held by a clean filter) stops that child and ends the harness in order, long
// before the git's own deadline.
TEST_F(StartupFileReads, SigtermWhileTheSetUpWaitsOnAGitEndsTheHarness) {
  const fs::path first = dir / "filter-first", second = dir / "filter-second";
  repo.git({"config", "filter.slow.clean",
            "f='" + first.string() + "'; [ -e \"$f\" ] && f='" + second.string() + "'; echo $$ > \"$f\"; exec sleep 300"});
  std::ofstream(repo.path() / ".git/info/attributes") << "notes.txt filter=slow\n";
  auto crashed = open_session();
  start_run(*crashed, "A", {"finish", kStopLine});
  const auto held = test_support::wait_for_pid_file(first);
  ASSERT_TRUE(held) << "the finalisation never staged the run's work\n" << crashed->stderr_text();
  groups_to_end.push_back(::getpgid(*held));
  crashed->kill_hard();

  auto restarted = open_session();
  const auto held_again = test_support::wait_for_pid_file(second);
  ASSERT_TRUE(held_again) << "the restart never staged the run's work\n" << restarted->stderr_text();
  const pid_t git_group = ::getpgid(*held_again);
  groups_to_end.push_back(git_group);
  ASSERT_EQ(::kill(restarted->pid(), SIGTERM), 0);
  EXPECT_EQ(restarted->finish(60s), 128 + SIGTERM) << restarted->stderr_text();
  EXPECT_TRUE(test_support::group_gone_within(git_group));
  EXPECT_NE(restarted->stderr_text().find("[Shutdown] Done"), std::string::npos) << restarted->stderr_text();
}

// A termination request while a start repairs what a quit left: three finished runs whose
// finalisations the quit cut short, and a start held in the repair of the first (a clean filter
// holds its `git add` while a file exists). The start ends within its bound with no git left
// running and no run settled; the start after it completes all three.
class QuitDuringRepairs : public HarnessInstances {
 protected:
  void SetUp() override {
    HarnessInstances::SetUp();
    repo.git({"config", "filter.slow.clean",
              "echo $$ >> '" + seen.string() + "'; while [ -e '" + hold.string() + "' ]; do sleep 0.05; done; cat"});
    std::ofstream(repo.path() / ".git/info/attributes") << "notes.txt filter=slow\n";
    std::ofstream(hold) << "hold\n";
  }

  // The filters started so far, oldest first.
  std::vector<pid_t> filters() const {
    std::vector<pid_t> pids;
    std::ifstream in(seen);
    for (pid_t pid; in >> pid;) pids.push_back(pid);
    return pids;
  }

  // Three runs of the "finish" agent, each finished and finalising (the first held in its git),
  // then a quit. The agents finish together once all three are live: a finalisation holds the
  // repository, so a run started after it would wait for it to make its worktree.
  // Whether every run of kNodes has reported its end and waits in its finalisation.
  bool all_runs_finalizing(test_support::InvokeSession& session) {
    for (const char* node : kNodes)
      if (session.call("get_agent_run_ledger", {{"assistantNodeId", node}}).value("status", "") != "finalizing")
        return false;
    return true;
  }

  void leave_three_finished_runs() {
    auto quitting = open_session();
    const fs::path go = dir / "agents-go";
    for (const char* node : kNodes) start_run(*quitting, node, {"finish-on", kStopLine, go.string()});
    std::ofstream(go) << "go\n";
    ASSERT_TRUE(test_support::eventually([&] { return !filters().empty() && all_runs_finalizing(*quitting); }))
        << quitting->stderr_text();
    ::kill(quitting->pid(), SIGTERM);
    ASSERT_EQ(quitting->finish(), 128 + SIGTERM) << quitting->stderr_text();
  }

  // Waits for a filter started after the first `before` ones; its process group, which the test
  // ends in its tear-down should the application not.
  pid_t wait_for_held_git(size_t before) {
    pid_t group = 0;
    const bool held = test_support::eventually([&] {
      const auto pids = filters();
      if (pids.size() <= before) return false;
      group = ::getpgid(pids.back());
      return group > 0;
    });
    EXPECT_TRUE(held) << "the start never staged a run's work";
    if (group > 0) groups_to_end.push_back(group);
    return group;
  }

  // No run is settled: each is still finalising, with no verdict and nothing for the user to do.
  void expect_no_run_settled(const std::vector<std::string>& nodes = {std::begin(kNodes), std::end(kNodes)}) {
    for (const auto& node : nodes) {
      SCOPED_TRACE(node);
      const auto row = ledger(node);
      EXPECT_EQ(row.status, "finalizing") << row.failure_reason.value_or("");
      EXPECT_FALSE(row.terminal_status);
      EXPECT_FALSE(row.failure_reason) << *row.failure_reason;
      EXPECT_FALSE(row.needs_user_action_reason) << *row.needs_user_action_reason;
    }
  }

  // The start after the interrupted one completes the runs.
  void expect_next_start_completes_them(const std::vector<std::string>& nodes = {std::begin(kNodes), std::end(kNodes)}) {
    fs::remove(hold);
    auto next = restart();
    EXPECT_EQ(next->finish(), 0) << next->stderr_text();
    for (const auto& node : nodes) {
      SCOPED_TRACE(node);
      expect_finished_run_committed_and_cleaned(node);
    }
  }

  static constexpr const char* kNodes[] = {"A", "B", "C"};
  const fs::path seen = dir / "filters-seen", hold = dir / "filters-hold";
};

TEST_F(QuitDuringRepairs, TheHarnessLeavesEveryRunForTheStartAfterIt) {
  leave_three_finished_runs();
  ASSERT_FALSE(HasFailure());
  const size_t before = filters().size();
  auto interrupted = open_session();
  const pid_t git_group = wait_for_held_git(before);
  ASSERT_GT(git_group, 0) << interrupted->stderr_text();
  ::kill(interrupted->pid(), SIGTERM);
  EXPECT_EQ(interrupted->finish(), 128 + SIGTERM) << interrupted->stderr_text();
  EXPECT_TRUE(test_support::group_gone(git_group));
  const std::string log = interrupted->stderr_text();
  EXPECT_NE(log.find("[AGENT_RECOVERY] event=terminal_journal_replay.left_for_next_start"), std::string::npos) << log;
  EXPECT_EQ(log.find("terminal_journal_replay.failed"), std::string::npos) << log;
  expect_no_run_settled();
  expect_next_start_completes_them();
}

// The desktop application, started on the same data folder under the virtual display with a
// session bus of its own, quits the same way when the request comes during its repairs, with the
// same exit status as the harness.
TEST_F(QuitDuringRepairs, TheDesktopShellLeavesEveryRunForTheStartAfterIt) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (the test suite runs under xvfb-run)";
  leave_three_finished_runs();
  ASSERT_FALSE(HasFailure());
  // The desktop application finds its data folder under XDG_DATA_HOME: the harness's, by a link.
  const fs::path xdg = dir / "xdg";
  fs::create_directories(xdg / "data");
  fs::create_directory_symlink(data(), xdg / "data" / "com.quillbay.quillbay");
  const fs::path app_pid = dir / "app.pid", app_code = dir / "app.code";
  child_process::Command command = test_support::desktop_launch_command(QB_APP_PATH, {dir / "app.out", app_pid, app_code});
  for (const auto& [name, value] : env()) command.env(name, value);
  command.env("HOME", xdg.string())
      .env("XDG_DATA_HOME", (xdg / "data").string())
      .env("XDG_CACHE_HOME", (xdg / "cache").string());
  const size_t before = filters().size();
  auto session = child_process::spawn(command);
  ASSERT_TRUE(session) << session.error();
  groups_to_end.push_back(session->pid);
  const std::optional<pid_t> app = test_support::wait_for_pid_file(app_pid);
  ASSERT_TRUE(app);
  const pid_t git_group = wait_for_held_git(before);
  ASSERT_GT(git_group, 0) << common::read_file_bytes(dir / "app.out").value_or("");
  ::kill(*app, SIGTERM);
  ASSERT_TRUE(test_support::eventually([&] { return fs::exists(app_code); }))
      << common::read_file_bytes(dir / "app.out").value_or("");
  (void)session->wait();
  const std::string out = common::read_file_bytes(dir / "app.out").value_or("");
  EXPECT_EQ(common::read_file_bytes(app_code).value_or("?"), std::to_string(128 + SIGTERM) + "\n") << out;
  EXPECT_NE(out.find("[Shutdown] Done"), std::string::npos) << out;
  EXPECT_EQ(out.find("still running"), std::string::npos) << out;
  EXPECT_TRUE(test_support::group_gone(git_group));
  expect_no_run_settled();
  expect_next_start_completes_them();
}

// A restart under load: finished runs whose finalisations a clean filter holds, the filter deaf to
// SIGTERM, so that each git takes its whole grace to end and the shutdown may run past its bound.
// The new image starts and answers all the same, and completes the runs once the filter lets go.
TEST_F(QuitDuringRepairs, ARestartUnderLoadStartsTheNewImage) {
  repo.git({"config", "filter.slow.clean",
            "trap '' TERM; echo $$ >> '" + seen.string() + "'; while [ -e '" + hold.string() +
                "' ]; do sleep 0.05; done; cat"});
  auto session = open_session();
  const fs::path go = dir / "agents-go";
  for (const char* node : kNodes) start_run(*session, node, {"finish-on", kStopLine, go.string()});
  std::ofstream(go) << "go\n";
  ASSERT_GT(wait_for_held_git(0), 0) << session->stderr_text();
  // Every agent has reported its end before the restart, so each run is one the new image completes.
  ASSERT_TRUE(test_support::eventually([&] { return all_runs_finalizing(*session); })) << session->stderr_text();
  session->send("plugin:process|restart", Json::object());
  const auto backend = [&] { return common::read_file_bytes(dir / "logs" / "backend.log").value_or(""); };
  // The old image's shutdown ends, in time or past its bound; then the filter lets the new one on.
  ASSERT_TRUE(test_support::eventually(
      [&] {
        const std::string log = backend();
        return log.find("[Shutdown] Done") != std::string::npos ||
               log.find("[Shutdown] A call is still running") != std::string::npos;
      },
      240s))
      << backend();
  fs::remove(hold);
  EXPECT_EQ(session->call("greet", {{"name", "again"}}, 120s),
            "Hello, again! You've been greeted from the Quillbay back end!")
      << backend();
  EXPECT_EQ(occurrences(backend(), "[Setup] Starting headless setup"), 2u) << backend();
  EXPECT_EQ(session->finish(120s), 0) << session->stderr_text();
  for (const char* node : kNodes) {
    SCOPED_TRACE(node);
    expect_finished_run_committed_and_cleaned(node);
  }
}

// A termination request during a restart's shutdown (while a finalisation has its grace) ends the
// process once the shutdown is done, with 128 + the signal; no new image starts.
TEST_F(QuitDuringRepairs, ASignalDuringARestartEndsTheProcessWithoutANewImage) {
  auto session = open_session();
  start_run(*session, "A", {"finish", kStopLine});
  ASSERT_GT(wait_for_held_git(0), 0) << session->stderr_text();
  session->send("plugin:process|restart", Json::object());
  const auto backend = [&] { return common::read_file_bytes(dir / "logs" / "backend.log").value_or(""); };
  ASSERT_TRUE(test_support::eventually(
      [&] { return backend().find("[Shutdown] Stopping background services") != std::string::npos; }))
      << session->stderr_text();
  ::kill(session->pid(), SIGTERM);
  EXPECT_EQ(session->finish(), 128 + SIGTERM) << session->stderr_text();
  EXPECT_EQ(occurrences(backend(), "[Setup] Starting headless setup"), 1u) << backend();
  EXPECT_EQ(occurrences(backend(), "[Shutdown] Done"), 1u) << backend();
}

// Several finished runs on one repository whose clean filter is slow and ignores SIGTERM (as a
// large-file filter may): one finalisation holds the repository in its `git add`, the others wait
// for it. A quit then starts none of the waiting ones, ends within its bound with no git or filter
// left running, and records nothing for any run; the next start completes them all.
class QuitUnderLoad : public QuitDuringRepairs {
 protected:
  void SetUp() override {
    QuitDuringRepairs::SetUp();
    repo.git({"config", "filter.slow.clean",
              "trap '' TERM; echo $$ >> '" + seen.string() + "'; while [ -e '" + hold.string() +
                  "' ]; do sleep 0.05; done; cat"});
    for (int i = 1; i <= kRuns; ++i) nodes.push_back("L" + std::to_string(i));
  }

  // Starts every run, lets their agents finish together and waits until each is finalising (the
  // first held in its git, the others waiting for the repository).
  void finish_all_runs(test_support::InvokeSession& session) {
    const fs::path go = dir / "agents-go";
    for (const auto& node : nodes) start_run(session, node, {"finish-on", kStopLine, go.string()});
    std::ofstream(go) << "go\n";
    const bool finalising = test_support::eventually([&] {
      if (filters().empty()) return false;
      for (const auto& node : nodes)
        if (session.call("get_agent_run_ledger", {{"assistantNodeId", node}}).value("status", "") != "finalizing")
          return false;
      return true;
    });
    ASSERT_TRUE(finalising) << session.stderr_text();
  }

  static constexpr int kRuns = 6;
  std::vector<std::string> nodes;
};

TEST_F(QuitUnderLoad, AQuitStartsNoQueuedFinalisationAndTheNextStartCompletesThemAll) {
  auto quitting = open_session();
  finish_all_runs(*quitting);
  ASSERT_FALSE(HasFailure());
  const pid_t first_git = wait_for_held_git(0);
  ASSERT_GT(first_git, 0);
  ::kill(quitting->pid(), SIGTERM);
  EXPECT_EQ(quitting->finish(), 128 + SIGTERM) << quitting->stderr_text();
  const std::string log = quitting->stderr_text();
  EXPECT_EQ(log.find("still running"), std::string::npos) << log;
  EXPECT_NE(log.find("event=repo_scheduler.left_for_next_start"), std::string::npos) << log;
  // Only the finalisation under way ever started its git, and nothing of it outlived the process.
  EXPECT_EQ(filters().size(), 1u);
  EXPECT_TRUE(test_support::group_gone(first_git));
  expect_no_run_settled(nodes);
  expect_next_start_completes_them(nodes);
}

}  // namespace

namespace {

// Output that a finished run's agent left held open: by a process in a session of its own (which
// no group's end reaches), or by a process that holds standard error after the agent's last line.
class HeldOutput : public HarnessInstances {
 protected:
  // The "stderr" event of node's run that says how much of its output after the exit was dropped.
  Json wait_for_drop_notice(test_support::InvokeSession& session, const std::string& node) {
    return session.wait_for_line(
        "the notice of the dropped output",
        [&](const Json& line) {
          if (!line.is_object() || line.value("event", "") != "agent:event") return false;
          const Json payload = line.value("payload", Json::object());
          const Json data = payload.value("event", Json::object()).value("data", Json());
          return payload.value("nodeId", "") == node && data.is_string() &&
                 data.get<std::string>().starts_with("Dropped ");
        },
        test_support::kPatience);
  }

  // A number the store answers about node's run; sql may use the run's id (?1), the node (?2) and
  // line (?3).
  int64_t store_number(const std::string& node, const std::string& sql, const std::string& line) {
    auto store = db::Store::open(data()).value();
    return store
        ->read([&](db::ReadTx& tx) -> Result<int64_t> {
          auto statement = TRY(tx.conn().prepare(sql));
          TRY(statement.bind_all(run_id(node), node, line));
          TRY(statement.step());
          return statement.int64(0);
        })
        .value();
  }

  static constexpr const char* kJournalled =
      " FROM agent_run_events WHERE run_id = ?1 AND json_extract(payload, '$.data') = ?3";
  static constexpr const char* kRaw = " FROM agent_events WHERE session_id = ?2 AND data = ?3";
};

// None of the ways a harness ends waits for that output: a termination signal, the end of input
// and a restart each shut down in order, letting go of it, and the restart's new image answers.
TEST_F(HeldOutput, NoShutdownWaitsForOutputThatAFinishedRunsProcessHolds) {
  const std::string backend = (dir / "logs" / "backend.log").string();
  const std::vector<std::string> ways = {"signal", "end of input", "restart"};
  for (size_t way = 0; way < ways.size(); ++way) {
    const std::string& how = ways[way];
    SCOPED_TRACE(how);
    const std::string node = "H" + std::to_string(way);
    const fs::path holder = dir / ("holder-" + node);
    auto session = open_session();
    start_run(*session, node, {"hold-output", kStopLine, holder.string()});
    const std::optional<pid_t> holding = test_support::wait_for_pid_file(holder);
    ASSERT_TRUE(holding) << session->stderr_text();
    groups_to_end.push_back(*holding);
    session->wait_for_agent_event(node, "exit");
    if (how == "signal") {
      ::kill(session->pid(), SIGTERM);
      EXPECT_EQ(session->finish(), 128 + SIGTERM);
    } else if (how == "end of input") {
      EXPECT_EQ(session->finish(), 0);
    } else {
      auto shutdowns = [&] { return occurrences(common::read_file_bytes(backend).value_or(""), "[Shutdown] Done"); };
      const size_t before = shutdowns();
      session->send("plugin:process|restart", Json::object());
      // The old image reads nothing after the restart line: what follows is the new image's.
      ASSERT_TRUE(test_support::eventually([&] { return shutdowns() > before; })) << session->stderr_text();
      EXPECT_EQ(session->call("greet", {{"name", "again"}}),
                "Hello, again! You've been greeted from the Quillbay back end!");
      EXPECT_EQ(session->finish(), 0);
    }
    const std::string log = session->stderr_text();
    EXPECT_EQ(log.find("still running"), std::string::npos) << log;
    EXPECT_NE(log.find("[Shutdown] Let go of output held after its child's exit count=1"), std::string::npos) << log;
    EXPECT_EQ(ledger(node).status, "completed");
  }
}

// A process the agent started in a session of its own floods its output after the agent's exit,
// far past what is kept of it: after the run's exit (half on each stream), or at once when the
// agent exits while its own lines fill the application's queue, or in lines of control bytes,
// which the store keeps six times over as escaped JSON. The store keeps about 1 MiB of it, journal
// and raw lines together, counted as stored; the rest is read (the writer gets to its end) and
// dropped; the run's exit event comes, and once that output has ended the log and the run's
// journal say how many bytes were dropped. Every line the agent itself wrote is kept.
TEST_F(HeldOutput, WhatARunsProcessWritesAfterItsAgentsExitIsKeptWithinItsBound) {
  struct Case {
    std::string name;
    bool at_exit;              // the flood begins as the agent exits, not once the test says so
    std::string text;          // each line the flood writes, without its line feed
    int64_t written;           // bytes the flood writes
    int64_t own_lines;         // lines of 1,000 bytes the agent writes before its stop line
    std::optional<int64_t> store_growth;  // most the store's file may grow by, when it says something
  };
  const std::string own = "own" + std::string(996, '.');
  const Case cases[] = {
      {"after the run's exit", false, "flood" + std::string(94, '.'), int64_t{4} << 20, 0, int64_t{2} << 20},
      {"at the agent's exit, its queue full", true, "flood" + std::string(94, '.'), int64_t{32} << 20, 2048,
       std::nullopt},
      {"control bytes at the agent's exit", true, std::string(4095, '\x01'), int64_t{8} << 20, 0, int64_t{2} << 20},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string node = "F" + std::to_string(index++);
    add_assistant_node(node);
    const fs::path go = dir / ("go-" + node);
    const std::vector<std::string> args =
        c.at_exit ? std::vector<std::string>{"flood-at-exit", kStopLine, c.text, std::to_string(c.written), own,
                                             std::to_string(c.own_lines * 1000)}
                  : std::vector<std::string>{"flood", kStopLine, go.string(), c.text};
    // The store's file and its write-ahead log, which a closed store has emptied into the file.
    auto store_bytes = [&] {
      const fs::path file = data() / db::kStoreFileName, log = file.string() + "-wal";
      return fs::file_size(file) + (fs::exists(log) ? fs::file_size(log) : 0);
    };
    const uintmax_t before = store_bytes();
    auto session = open_session();
    start_run(*session, node, args);
    session->wait_for_agent_event(node, "exit");
    std::ofstream(go) << "go\n";
    const Json notice = wait_for_drop_notice(*session, node);
    ASSERT_FALSE(notice.is_null()) << session->stderr_text();
    EXPECT_EQ(session->finish(), 0) << session->stderr_text();
    const uintmax_t after = store_bytes();
    EXPECT_EQ(ledger(node).status, "completed");

    auto number = [&](const std::string& sql, const std::string& line) { return store_number(node, sql, line); };
    const std::string journalled = kJournalled, raw = kRaw;
    const int64_t kept = number("SELECT COUNT(*)" + journalled, c.text);
    const int64_t stored = number("SELECT COALESCE(SUM(LENGTH(CAST(payload AS BLOB))), 0)" + journalled, c.text) +
                           number("SELECT COALESCE(SUM(LENGTH(CAST(data AS BLOB))), 0)" + raw, c.text);
    EXPECT_GT(kept, 0);
    EXPECT_EQ(number("SELECT COUNT(*)" + raw, c.text), kept);
    // The budget, and what one read of each stream adds when the exit is seen only after that read.
    EXPECT_LE(stored, static_cast<int64_t>(agents::kMaxStoredOutputAfterExitBytes + 2 * 65536));
    EXPECT_EQ(number("SELECT COUNT(*)" + journalled, own), c.own_lines);
    EXPECT_EQ(number("SELECT COUNT(*)" + raw, own), c.own_lines);
    if (c.store_growth) {
      EXPECT_LE(after - before, static_cast<uintmax_t>(*c.store_growth));
    }

    const std::string dropped = std::to_string(c.written - static_cast<int64_t>(c.text.size() + 1) * kept);
    EXPECT_EQ(notice["payload"]["event"].value("data", ""),
              "Dropped " + dropped + " bytes of output written after the run's exit: at most about 1 MiB of it is kept.");
    const std::string log = session->stderr_text();
    EXPECT_NE(log.find("[RCSTRM] output_after_exit_dropped session_id=" + node + " pid="), std::string::npos) << log;
    EXPECT_NE(log.find(" bytes=" + dropped + "\n"), std::string::npos) << log;
  }
}

// The agent writes its lines and its stop line and exits, and a process it started in a session of
// its own writes empty lines at once, many MiB of them. The harness is stopped (SIGSTOP) from
// before the agent writes until that flood has begun, so the agent's exit is seen late and its
// pipe then holds its last lines and the flood's first: every time, the case a busy machine makes
// by chance. Every line of the agent's is kept and the run completes; of the flood, which the
// store would keep as a row a line, no more is kept than about 1 MiB of rows, counted as stored,
// and what its first bytes in the pipe add; the rest is read and dropped, and said so.
TEST_F(HeldOutput, EmptyLinesWrittenAsTheAgentExitsAreKeptWithinTheBoundHoweverLateItsExitIsSeen) {
  const std::string node = "E";
  add_assistant_node(node);
  const fs::path go = dir / "go-E", flooding = dir / "flooding-E";
  const std::string own = "own" + std::string(996, '.');
  constexpr int64_t kOwnLines = 20, kFirst = 16384, kRest = int64_t{8} << 20;  // as the adapter writes them
  auto session = open_session();
  start_run(*session, node,
            {"newlines-at-exit", kStopLine, go.string(), flooding.string(), own, std::to_string(kRest)});
  ASSERT_EQ(::kill(session->pid(), SIGSTOP), 0);
  std::ofstream(go) << "go\n";
  const bool flood_begun = test_support::eventually([&] { return fs::exists(flooding); });
  ::kill(session->pid(), SIGCONT);
  ASSERT_TRUE(flood_begun);
  const Json notice = wait_for_drop_notice(*session, node);
  ASSERT_FALSE(notice.is_null()) << session->stderr_text();
  EXPECT_EQ(session->finish(), 0) << session->stderr_text();
  EXPECT_EQ(ledger(node).status, "completed");

  const std::string journalled = kJournalled, raw = kRaw;
  EXPECT_EQ(store_number(node, "SELECT COUNT(*)" + journalled, own), kOwnLines);
  EXPECT_EQ(store_number(node, "SELECT COUNT(*)" + raw, own), kOwnLines);
  const int64_t kept = store_number(node, "SELECT COUNT(*)" + journalled, "");
  EXPECT_EQ(store_number(node, "SELECT COUNT(*)" + raw, ""), kept);
  // At most what the pipe held and one read (64 KiB each) of the flood's first bytes besides the budget.
  const size_t row = agents::stored_bytes_of_output_line(process_stream::OutputStream::out, "");
  EXPECT_LE(static_cast<size_t>(kept) * row, agents::kMaxStoredOutputAfterExitBytes + 2 * 65536) << kept << " rows";
  EXPECT_EQ(notice["payload"]["event"].value("data", ""),
            "Dropped " + std::to_string(kFirst + kRest - kept) +
                " bytes of output written after the run's exit: at most about 1 MiB of it is kept.");
}

// The agent's last line, written without a line feed as it exits while a process it started holds
// standard error, is handled at its exit: folded into the run, which completes, and journalled
// before the run's end.
TEST_F(HeldOutput, AnAgentsLastLineWithoutALineFeedIsHandledAtItsExit) {
  const fs::path release = dir / "release";
  auto session = open_session();
  start_run(*session, "A", {"hold-stderr", kStopLine, release.string()});
  session->wait_for_agent_event("A", "exit");
  std::ofstream(release) << "go\n";
  EXPECT_EQ(session->finish(), 0) << session->stderr_text();
  EXPECT_EQ(ledger("A").status, "completed");
  const auto types = journal_types(run_id("A"));
  auto at = [&](const char* type) { return std::find(types.begin(), types.end(), type) - types.begin(); };
  EXPECT_LT(at("provider_stop"), at("finalize_ack")) << common::to_compact(Json(types));
  EXPECT_LT(at("provider_stop"), at("exit")) << common::to_compact(Json(types));
}

}  // namespace
