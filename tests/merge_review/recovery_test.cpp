// A harness killed with SIGKILL while a merge review ran and a terminal was open, then started
// again on the same data folder: the restart stops what the review left running (the runner's
// group, and a child that left both that group and the worktree), ends the review's session
// "failed" with the reason, and leaves git with no review or terminal worktree.
//
// The runner is a fixture: the managed node of this data folder is a shell script, installed in
// place and listed in a manifest of the test's own (no download), that starts its children and
// waits. The Codex runtime is installed the same way and never runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/base64.h"
#include "common/json.h"
#include "db/store.h"
#include "db/telemetry/telemetry.h"
#include "merge_review/review_fixture.h"
#include "merge_review/run_log.h"
#include "merge_review/startup_reclaim.h"
#include "merge_review/workspace.h"
#include "process/child_groups.h"
#include "process/child_process.h"
#include "process/command_guards.h"
#include "process/process_table.h"
#include "runtime_env/runtime_archive.h"
#include "support/fake_programs.h"
#include "support/git_repo.h"
#include "support/invoke_session.h"
#include "support/process_probe.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using common::Json;
using namespace std::chrono_literals;

class MergeReviewRecovery : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::use_hermetic_git_env();
    setenv("QUILLBAY_AGENT_SANDBOX_ROOT", (dir / "sandboxes").c_str(), 1);
    repo.write("a.txt", "one\ntwo\nthree\n");
    repo.commit_all("base");
    repo.git({"checkout", "-q", "-b", "source"});
    repo.write("a.txt", "one\ntwo\nTHREE\n");
    source = repo.commit_all("source");
    repo.git({"checkout", "-q", "main"});
    repo.write("a.txt", "ONE\ntwo\nthree\n");
    target = repo.commit_all("target");

    // The runner: one child in its group, one that leaves group and worktree (as an app-server
    // started in a session of its own may), then it waits for them.
    install("node", "bin/node",
            "#!/bin/sh\nsleep 300 &\necho $! > '" + (dir / "child").string() + "'\n(cd / && exec setsid sleep 300) &\necho $! > '" +
                (dir / "escaped").string() + "'\necho $$ > '" + (dir / "runner").string() + "'\nwait\n");
    install("codex", "bin/codex", "#!/bin/sh\nexit 1\n");
    Json components = Json::object();
    for (const auto& [component, tree] : trees)
      components[component] = {{"version", "1.0.0"},
                               {"platforms",
                                {{"linux-x86_64",
                                  {{"url", "http://127.0.0.1:9/" + component + ".tar.gz"},
                                   {"sha256", std::string(64, 'a')},
                                   {"treeSha256", tree}}}}}};
    std::ofstream(dir / "manifest.json") << Json{{"schema", 1}, {"components", components}}.dump();
  }

  void TearDown() override {
    for (pid_t group : bystanders) ::kill(-group, SIGKILL);
    for (pid_t group : bystanders_of_crash) ::kill(-group, SIGKILL);
    for (const char* name : {"runner", "escaped"})
      if (auto pid = test_support::read_pid(dir / name)) ::kill(-*pid, SIGKILL);
  }

  // A verified install of the component in this data folder holding one executable.
  void install(const std::string& component, const std::string& file, const std::string& body) {
    const fs::path root = dir / "data/runtime" / component / "1.0.0";
    fs::create_directories((root / file).parent_path());
    std::ofstream(root / file) << body;
    fs::permissions(root / file, fs::perms::owner_all);
    std::ofstream(root / ".quillbay-runtime-ok") << "ok";
    trees[component] = runtime_archive::install_tree_sha256(root, {}).value();
  }

  std::unique_ptr<test_support::InvokeSession> open_session() {
    return std::make_unique<test_support::InvokeSession>(
        dir / "data", std::map<std::string, std::string>{
                          {"QUILLBAY_RUNTIME_MANIFEST", (dir / "manifest.json").string()},
                          {"QUILLBAY_LOG_DIR", (dir / "logs").string()},
                          {"QUILLBAY_WORKTREE_ROOT", (dir / "worktrees").string()},
                          {"QUILLBAY_AGENT_SANDBOX_ROOT", (dir / "sandboxes").string()},
                          {"QUILLBAY_SHARED_CACHE_ROOT", (dir / "shared").string()},
                          {"SHELL", "/bin/sh"}});
  }

  // A sleep of the test's own in a group of its own, with the review's id and the given marks.
  void start_bystander(const fs::path& cwd, const std::map<std::string, std::string>& env) {
    child_process::Command command("sleep");
    command.arg("300").current_dir(cwd).new_process_group();
    for (const auto& [name, value] : env) command.env(name, value);
    auto child = child_process::spawn(command);
    ASSERT_TRUE(child) << child.error();
    bystanders.push_back(child->pid);
    children.push_back(std::move(*child));
  }

  std::optional<pid_t> wait_for_pid(const char* name) { return test_support::wait_for_pid_file(dir / name); }

  test_support::TempDir dir;
  test_support::GitRepo repo{dir / "repo"};
  std::string source, target;
  std::map<std::string, std::string> trees;
  std::vector<pid_t> bystanders;
  std::vector<pid_t> bystanders_of_crash;  // groups the crashed instance's shell started
  std::vector<child_process::Child> children;
};

TEST_F(MergeReviewRecovery, ARestartEndsWhatACrashLeftOfAReviewAndATerminal) {
  auto crashed = open_session();
  const Json request{{"repoPath", repo.path().string()},
                     {"targetCommit", target},
                     {"sourceCommits", {source}},
                     {"files", {{{"path", "a.txt"}, {"group", "conflicted"}}}},
                     {"sourceLabels", nullptr},
                     {"agentType", "codex"},
                     {"agentName", nullptr},
                     {"cliArgs", nullptr},
                     {"promptFlag", nullptr},
                     {"selectedModelId", nullptr}};
  const Json started = crashed->call("start_merge_review", {{"request", request}});
  ASSERT_TRUE(started.is_object()) << crashed->stderr_text();
  const std::string run_id = started["runId"];
  const auto runner = wait_for_pid("runner");
  const auto escaped = wait_for_pid("escaped");
  ASSERT_TRUE(runner && escaped) << "the fixture runner never started\n" << crashed->stderr_text();
  // The review's id without a mark, and with the mark of an instance that still runs (this test).
  start_bystander(dir.path(), {{"QUILLBAY_RUN_ID", run_id}});
  start_bystander(dir.path(), {{"QUILLBAY_RUN_ID", run_id}, {"QUILLBAY_INSTANCE", process_table::instance_marker()}});

  const Json terminal = crashed->call("create_terminal_session", {{"repoPath", repo.path().string()},
                                                                   {"commitSha", target},
                                                                   {"cols", 80},
                                                                   {"rows", 24},
                                                                   {"onEvent", "__CHANNEL__:1"}});
  ASSERT_TRUE(terminal.is_object());
  crashed->wait_for_line("the shell's first output", [](const Json& line) { return line.contains("channel"); }, 60s);
  // A job the shell's hangup does not end, working in the terminal's worktree.
  const fs::path job = dir / "terminal-job";
  crashed->call("write_terminal_session",
                {{"sessionId", terminal["sessionId"]},
                 {"dataBase64", common::base64::encode("nohup sleep 300 >/dev/null 2>&1 &\ncut -d' ' -f5 /proc/$!/stat > '" +
                                                       job.string() + ".tmp' && mv '" + job.string() + ".tmp' '" +
                                                       job.string() + "'\n")}});
  const auto job_group = wait_for_pid("terminal-job");
  ASSERT_TRUE(job_group) << "the terminal's job never started";
  bystanders_of_crash.push_back(*job_group);
  const fs::path review_worktree = repo.path() / ".git/quillbay/merge-reviews" / run_id;
  const fs::path terminal_worktree = terminal["worktreePath"].get<std::string>();
  ASSERT_TRUE(fs::exists(review_worktree));
  ASSERT_TRUE(fs::exists(terminal_worktree));

  crashed->kill_hard();
  // What the crash leaves: the review's processes outlive the harness.
  ASSERT_FALSE(test_support::group_gone(*runner));

  auto restarted = open_session();
  restarted->call("greet", {{"name", "again"}});
  EXPECT_TRUE(test_support::group_gone_within(*runner)) << "the runner's group";
  EXPECT_TRUE(test_support::group_gone_within(*escaped)) << "a child in a group and folder of its own";
  EXPECT_TRUE(test_support::group_gone_within(static_cast<pid_t>(terminal["processId"].get<int64_t>())))
      << "the shell";
  EXPECT_TRUE(test_support::group_gone_within(*job_group)) << "the shell's job";
  EXPECT_EQ(restarted->call("is_merge_review_running", {{"runId", run_id}}), false);
  EXPECT_EQ(restarted->finish(), 0) << restarted->stderr_text();

  const std::string listed = repo.git({"worktree", "list", "--porcelain"});
  EXPECT_EQ(listed.find("merge-reviews"), std::string::npos) << listed;
  EXPECT_EQ(listed.find("/terminals/"), std::string::npos) << listed;
  EXPECT_FALSE(fs::exists(review_worktree));
  EXPECT_FALSE(fs::exists(terminal_worktree));
  EXPECT_FALSE(fs::exists(command_guards::agent_runtime_layout(run_id, review_worktree).sandbox_dir))
      << "the review's agent sandbox";
  // Processes this test started carry the review's id but no gone instance's mark: never stopped.
  for (pid_t bystander : bystanders) EXPECT_FALSE(test_support::group_gone(bystander));

  auto store = db::Store::open(dir / "data").value();
  auto session =
      store->read([&](db::ReadTx& tx) { return db::telemetry::get_session_snapshot(tx, run_id); }).value();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->status, "failed");
  EXPECT_TRUE(session->completed_at);
  ASSERT_FALSE(session->events.empty());
  const auto& last = session->events.back();
  EXPECT_EQ(last.event_type, "merge_review:status");
  const Json reason = common::parse_json(last.data).value();
  EXPECT_EQ(reason["status"], "failed");
  EXPECT_EQ(reason["message"], merge_review::kApplicationStoppedReason);
}

// The reclaim reads only the store's rows: a running review's worktree goes, a row whose stored
// worktree is no review worktree (a folder of the user's) is ended without touching it, and a
// finished session is left as it is.
class MergeReviewRecoveryRows : public merge_review_test::ReviewFixture {};

TEST_F(MergeReviewRecoveryRows, OnlyRunningSessionsEndAndOnlyReviewWorktreesGo) {
  auto made = merge_review::create_review_workspace(repo.path().string(), target);
  ASSERT_TRUE(made) << made.error();
  const auto& [crashed_id, crashed_workspace] = *made;
  merge_review::initialize_merge_review_session(app, store.get(), crashed_id, crashed_workspace, "review");

  const fs::path precious = dir / "precious";
  fs::create_directories(precious);
  merge_review::initialize_merge_review_session(app, store.get(), "altered", {repo.path().string(), precious.string()}, "synthesize");
  merge_review::initialize_merge_review_session(app, store.get(), "done", crashed_workspace, "review");
  merge_review::update_merge_review_session_status(store.get(), "done", "completed", std::nullopt, std::nullopt);
  ASSERT_TRUE(store->write([](db::Tx& tx) { return db::telemetry::ensure_session(tx, "not-a-review"); }));

  EXPECT_EQ(merge_review::reclaim_unfinished_merge_reviews(app, store.get()).value(), 2u);
  EXPECT_EQ(session(crashed_id)->status, "failed");
  EXPECT_EQ(session("altered")->status, "failed");
  EXPECT_EQ(session("done")->status, "completed");
  EXPECT_EQ(session("not-a-review")->status, "running");
  EXPECT_FALSE(listed_worktree(crashed_workspace.worktree_path));
  EXPECT_FALSE(fs::exists(crashed_workspace.worktree_path));
  EXPECT_TRUE(fs::exists(precious));
  EXPECT_NE(backend_log().find("[merge-review][altered][lifecycle] failed err=" +
                               std::string(merge_review::kApplicationStoppedReason)),
            std::string::npos);
  // A second start finds nothing left to end.
  EXPECT_EQ(merge_review::reclaim_unfinished_merge_reviews(app, store.get()).value(), 0u);
}

// A quit while the start removes a review worktree (its `git worktree remove` held, then ended by
// the shutdown): the session stays "running", so the next start's reclaim removes what is left of
// the worktree and ends the session.
TEST_F(MergeReviewRecoveryRows, AQuitDuringTheReclaimLeavesTheSessionForTheNextStart) {
  test_support::HeldGit git(dir / "held-git");
  auto made = merge_review::create_review_workspace(repo.path().string(), target);
  ASSERT_TRUE(made) << made.error();
  const auto& [id, workspace] = *made;
  merge_review::initialize_merge_review_session(app, store.get(), id, workspace, "review");

  git.hold("worktree remove");
  auto reclaimed = std::async(std::launch::async, [&] { return merge_review::reclaim_unfinished_merge_reviews(app, store.get()); });
  ASSERT_TRUE(test_support::wait_for_pid_file(git.held_pid_file())) << "the reclaim never reached its clean-up";
  app.stop_services();
  EXPECT_GE(child_groups::end_child_process_groups(), 1u);
  EXPECT_EQ(reclaimed.get().value(), 0u);
  EXPECT_EQ(session(id)->status, "running");
  EXPECT_NE(backend_log().find("[merge-review][" + id + "][lifecycle] reclaim_left_for_next_start"), std::string::npos);
  EXPECT_TRUE(listed_worktree(workspace.worktree_path));
  // Once the shutdown has begun the reclaim takes nothing up.
  git.release();
  EXPECT_EQ(merge_review::reclaim_unfinished_merge_reviews(app, store.get()).value(), 0u);
  EXPECT_TRUE(listed_worktree(workspace.worktree_path));

  // The next start: the application that stopped is gone.
  app = test_support::make_test_app(dir / "next-app");
  EXPECT_EQ(merge_review::reclaim_unfinished_merge_reviews(app, store.get()).value(), 1u);
  EXPECT_EQ(session(id)->status, "failed");
  EXPECT_FALSE(listed_worktree(workspace.worktree_path));
  EXPECT_FALSE(fs::exists(workspace.worktree_path));
}

}  // namespace
