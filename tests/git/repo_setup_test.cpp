/*
 * Runs the repository setup operations against real git repositories: attaching a folder,
 * initialising, committing, setting the base branch and checking out a commit. A recording wrapper
 * stands in front of git, so the tests check both the answer and which commands ran, in which
 * order and where a refused operation stopped. The log is emptied on reading, so a test that made
 * its own preparations reads it once to drop them before the call it studies. The last test goes
 * through the command table instead, which adds argument names, JSON answers and the error for a
 * missing argument.
 */
#include "git/repo_setup.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "app/app_handle.h"
#include "commands/page_commands.h"
#include "ipc/command_registry.h"
#include "support/fake_programs.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace {

namespace fs = std::filesystem;
using namespace git_workspace;

// A file that cannot be opened reads as an empty string. take_calls relies on this when no git
// command has run and the log does not exist.
std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Temporary folders, and a `git` first on PATH that records each call ("{args}" per line) before
// handing it to the real git, so tests can see which git commands an operation ran.
class RepoSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::use_hermetic_git_env();
    // Looked up before the prefix goes onto PATH. Afterwards the search would find the wrapper,
    // which would then run itself without end.
    auto real_git = test_support::find_on_path("git");
    ASSERT_TRUE(real_git);
    // "$*" joins the arguments with spaces for the log, so a recorded line does not show where one
    // argument ends, while "$@" hands them on unchanged. exec lets git take the shell's place, so
    // its output and exit code reach the caller directly.
    test_support::write_script(dir_ / "bin", "git",
                               "printf '%s\\n' \"$*\" >> '" + calls_file().string() + "'\nexec '" +
                                   real_git->string() + "' \"$@\"");
    path_.emplace(dir_ / "bin");
  }
  // Kept beside the test repositories, not inside them, so the log does not turn up as an
  // untracked file.
  fs::path calls_file() const { return dir_ / "git-calls.log"; }
  // The git calls recorded since the last look.
  std::vector<std::string> take_calls() {
    std::vector<std::string> calls;
    std::istringstream in(read_file(calls_file()));
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    // Removing the log makes the next look start from nothing. The wrapper's >> creates it again
    // with the next call.
    fs::remove(calls_file());
    return calls;
  }
  test_support::TempDir dir_;
  // Optional because the prefix may start only once SetUp has found the real git and written the
  // wrapper.
  std::optional<test_support::PathPrefix> path_;
};

TEST_F(RepoSetup, AttachRefusesMissingPathsAndFilesAsGiven) {
  fs::create_directories(dir_ / "d");
  std::ofstream(dir_ / "file.txt") << "x";
  // The link itself exists but its target does not, and the check follows the link, so it counts
  // as missing.
  fs::create_symlink(dir_ / "gone", dir_ / "dangling");
  // The parent step and the trailing slash must come back in the message untouched, which shows
  // that the path is not normalised first.
  const std::string missing = (dir_ / "d/../nope/").string();
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {missing, "Path does not exist: " + missing},
      {"", "Path does not exist: "},
      {(dir_ / "dangling").string(), "Path does not exist: " + (dir_ / "dangling").string()},
      {(dir_ / "file.txt").string(), "Path is not a directory: " + (dir_ / "file.txt").string()},
  };
  for (const auto& c : cases) EXPECT_EQ(attach_workspace(c.path).error(), c.error) << c.path;
  // Each of these paths is refused from the file system alone, before git is started.
  EXPECT_TRUE(take_calls().empty());
}

TEST_F(RepoSetup, AttachPlainFolderAsksGitOnceAndNeedsInit) {
  fs::create_directories(dir_ / "plain");
  std::ofstream(dir_ / "plain/a.txt") << "x";
  auto info = attach_workspace((dir_ / "plain").string());
  ASSERT_TRUE(info) << info.error();
  // The fields are path, base commit, needs init, has changes and changed files. The outer
  // parentheses keep the macro from splitting the braced value at its commas.
  EXPECT_EQ(*info, (WorkspaceInfo{(dir_ / "plain").string(), std::nullopt, true, false, {}}));
  EXPECT_EQ(take_calls(), (std::vector<std::string>{"rev-parse --is-inside-work-tree"}));
}

TEST_F(RepoSetup, AttachRepositoryWithoutCommits) {
  test_support::GitRepo repo(dir_ / "fresh");
  auto info = attach_workspace(repo.path().string());
  ASSERT_TRUE(info) << info.error();
  // The notice stands in the list of changed files and sets the changes flag, although the folder
  // holds no file to commit.
  EXPECT_EQ(*info, (WorkspaceInfo{repo.path().string(), std::nullopt, false, true, {"Repository has no commits yet."}}));

  // Untracked files replace the notice with their status lines.
  repo.write("b.txt", "b");
  repo.write("a.txt", "a");
  info = attach_workspace(repo.path().string());
  ASSERT_TRUE(info) << info.error();
  EXPECT_FALSE(info->base_commit);
  EXPECT_EQ(info->changed_files, (std::vector<std::string>{"?? a.txt", "?? b.txt"}));
  EXPECT_TRUE(info->has_uncommitted_changes);
}

TEST_F(RepoSetup, AttachRepositoryAnswersHeadChangesAndPrunesStaleRecords) {
  test_support::GitRepo repo(dir_ / "repo");
  repo.write("a.txt", "1\n");
  repo.write("sub/b.txt", "1\n");
  const std::string head = repo.commit_all("init");
  // A worktree deleted by hand and an agent branch that no worktree holds are stale records.
  repo.git({"worktree", "add", "--detach", (dir_ / "wt").string(), "HEAD"});
  // Deleting only the folder leaves git's record of the worktree in the repository, which is what
  // the prune has to clear.
  fs::remove_all(dir_ / "wt");
  repo.git({"branch", "quillbay/node-1"});
  // Drops the calls recorded during preparation, so that index 0 below is the first call made by
  // attach_workspace.
  take_calls();

  const std::string sub = (repo.path() / "sub/").string();
  auto info = attach_workspace(sub);
  ASSERT_TRUE(info) << info.error();
  // The path comes back as given, a subfolder with its trailing slash, and is not replaced by the
  // repository root.
  EXPECT_EQ(*info, (WorkspaceInfo{sub, head, false, false, {}}));
  auto calls = take_calls();
  // Guards the indexes below. Just the first two and last two calls are fixed, so the steps that
  // move stale branches may change in number.
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(calls[0], "rev-parse --is-inside-work-tree");
  EXPECT_EQ(calls[1], "worktree prune");
  EXPECT_EQ(calls[calls.size() - 2], "-c core.quotePath=false status --porcelain");
  EXPECT_EQ(calls.back(), "rev-parse HEAD");
  EXPECT_EQ(repo.git({"worktree", "list", "--porcelain"}).find((dir_ / "wt").string()), std::string::npos);
  EXPECT_TRUE(repo.try_git({"rev-parse", "--verify", "-q", "refs/heads/quillbay/node-1"}).out.empty());
  // The stale branch is gone from refs/heads, but its commit stays reachable under another ref, so
  // the agent's work is not lost.
  EXPECT_EQ(repo.rev("refs/quillbay/nodes/node-1"), head);

  // Status lines are kept as git prints them (paths relative to the root), names outside ASCII
  // unescaped.
  repo.write("a.txt", "2\n");
  repo.write("new file.txt", "n");
  repo.write("\xC3\xBCn\xC3\xAF.txt", "u");
  info = attach_workspace(sub);
  ASSERT_TRUE(info) << info.error();
  // The space before M means changed but not staged. It opens the first line, so trimming the
  // whole output would damage it. git puts quotes round a name with a space even when quotePath is
  // off.
  EXPECT_EQ(info->changed_files,
            (std::vector<std::string>{" M a.txt", "?? \"new file.txt\"", "?? \xC3\xBCn\xC3\xAF.txt"}));
  EXPECT_TRUE(info->has_uncommitted_changes);
  EXPECT_EQ(info->base_commit, head);
}

TEST_F(RepoSetup, InitialiseAndCommitEverything) {
  fs::create_directories(dir_ / "proj");
  std::ofstream(dir_ / "proj/a.txt") << "a";
  const std::string proj = (dir_ / "proj").string();
  auto first = init_git_repo(proj);
  ASSERT_TRUE(first) << first.error();
  auto repo = test_support::GitRepo::open(dir_ / "proj");
  EXPECT_EQ(*first, repo.head());
  EXPECT_EQ(repo.git({"log", "-1", "--format=%s"}), "Initial commit");
  EXPECT_EQ(repo.git({"ls-files"}), "a.txt");
  EXPECT_EQ(attach_workspace(proj)->changed_files, std::vector<std::string>{});

  // Again on a repository: history kept, one more commit even with nothing to commit.
  auto second = init_git_repo(proj);
  ASSERT_TRUE(second) << second.error();
  // The parent of the second commit is the first one, so initialising again added to the history
  // and did not restart it.
  EXPECT_EQ(repo.rev(*second + "^"), *first);

  // A clean tree still gets a commit; a message that looks like an option is only a message.
  auto third = commit_uncommitted(proj, "--amend");
  ASSERT_TRUE(third) << third.error();
  // Had --amend been taken as an option, the second commit would have been replaced and this
  // parent would be the first commit.
  EXPECT_EQ(repo.rev(*third + "^"), *second);
  EXPECT_EQ(repo.git({"log", "-1", "--format=%s"}), "--amend");
  repo.write("b.txt", "b");
  auto fourth = commit_uncommitted(proj, "  add b\n");
  ASSERT_TRUE(fourth) << fourth.error();
  EXPECT_EQ(repo.git({"show", "--format=", "--name-only", *fourth}), "b.txt");
}

TEST_F(RepoSetup, MultiStepCommandsStopAtTheFirstFailureAndKeepWhatWasDone) {
  EXPECT_TRUE(init_git_repo((dir_ / "missing").string()).error().starts_with(R"(git ["init"] failed: )"));

  test_support::GitRepo repo(dir_ / "repo");
  repo.write("a.txt", "a");
  repo.commit_all("init");
  // Written after the setup commit, which the hook would have refused as well. What it prints to
  // stderr becomes the reason in the error below.
  test_support::write_script(repo.path() / ".git/hooks", "pre-commit", "echo 'hook says no' >&2\nexit 1");
  repo.write("b.txt", "b");
  take_calls();
  EXPECT_EQ(commit_uncommitted(repo.path().string(), "m").error(),
            R"(git ["commit", "--allow-empty", "-m", "m"] failed: hook says no)");
  // The list ends with the failed commit: no later command asks for the id of a commit that was
  // not made.
  EXPECT_EQ(take_calls(), (std::vector<std::string>{"add -A", "commit --allow-empty -m m"}));
  // The A in the first column shows b.txt still staged, so the add is not rolled back when the
  // commit fails.
  EXPECT_EQ(repo.git({"status", "--porcelain"}), "A  b.txt");
}

TEST_F(RepoSetup, BaseBranchFollowsHeadWhenSetAgainUnderTheLock) {
  test_support::GitRepo repo(dir_ / "repo");
  const std::string path = repo.path().string();
  ::testing::internal::CaptureStderr();
  // HEAD names a branch without commits here and cannot be resolved, so the call fails inside the
  // locked section.
  auto unborn = create_base_branch(path);
  repo.write("a.txt", "a");
  const std::string first = repo.commit_all("one");
  auto set = create_base_branch(path);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(unborn);
  EXPECT_TRUE(unborn.error().starts_with(R"(git ["rev-parse", "HEAD"] failed: )")) << unborn.error();
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(*set, first);
  EXPECT_EQ(repo.rev("refs/heads/quillbay/base"), first);
  const std::string enter = "[AGENT_WORKTREE] event=repo_scheduler.enter repo=" + path + " operation=create_base_branch\n";
  const std::string exit = "[AGENT_WORKTREE] event=repo_scheduler.exit repo=" + path + " operation=create_base_branch";
  // Position 0 means that the failed call logged first, with its exit straight after its enter.
  // The call that succeeded is searched for further on.
  EXPECT_EQ(log.find(enter + exit + " ok=false\n"), 0u) << log;
  EXPECT_NE(log.find(enter + exit + " ok=true\n"), std::string::npos) << log;

  const std::string second = repo.commit_empty("two");
  ASSERT_EQ(create_base_branch(path).value(), second);
  EXPECT_EQ(repo.rev("quillbay/base"), second);
  // The base branch is moved without being checked out, so the user's own branch stays current.
  EXPECT_EQ(repo.git({"branch", "--show-current"}), "main");
}

TEST_F(RepoSetup, DetachedCheckoutNeedsACleanTreeAndAPlainRevision) {
  test_support::GitRepo repo(dir_ / "repo");
  repo.write("a.txt", "1");
  const std::string first = repo.commit_all("one");
  repo.write("a.txt", "2");
  const std::string second = repo.commit_all("two");
  const std::string path = repo.path().string();

  const std::string dirty =
      "Repository has uncommitted changes. Commit, stash, or discard them before checking out this commit.";
  // Each case makes the tree dirty in one way and then undoes it, so the next case starts from a
  // clean tree at the second commit.
  struct Case {
    const char* what;
    std::function<void()> make;
    std::function<void()> undo;
  } cases[] = {
      {"untracked", [&] { repo.write("new.txt", "n"); }, [&] { repo.remove("new.txt"); }},
      {"modified", [&] { repo.write("a.txt", "3"); }, [&] { repo.git({"checkout", "--", "a.txt"}); }},
      {"staged",
       [&] {
         repo.write("s.txt", "s");
         repo.git({"add", "s.txt"});
       },
       [&] {
         // Taken out of the index first, because deleting only the file would leave the staged
         // entry and the tree would still be dirty.
         repo.git({"rm", "-q", "--cached", "s.txt"});
         repo.remove("s.txt");
       }},
  };
  for (const auto& c : cases) {
    c.make();
    EXPECT_EQ(checkout_commit_detached(path, first).error(), dirty) << c.what;
    // A refusal must leave both the commit and the branch where they were.
    EXPECT_EQ(repo.head(), second) << c.what;
    EXPECT_EQ(repo.git({"branch", "--show-current"}), "main") << c.what;
    c.undo();
  }

  take_calls();
  EXPECT_EQ(checkout_commit_detached(path, "--orphan=x").error(),
            "Invalid revision `--orphan=x`: a revision must not begin with \"-\"");
  // The leading dash is refused before git runs, even before the check for a clean tree.
  EXPECT_TRUE(take_calls().empty());
  EXPECT_TRUE(checkout_commit_detached(path, "nope").error().starts_with(R"(git ["rev-parse", "nope^{commit}"] failed: )"));

  // Eight digits with spaces round them are trimmed and resolved, and the answer is the full id,
  // not the text given.
  auto out = checkout_commit_detached(path, "  " + first.substr(0, 8) + "  ");
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, first);
  EXPECT_EQ(repo.head(), first);
  // No current branch means that HEAD is detached, and main below still points at the second
  // commit.
  EXPECT_EQ(repo.git({"branch", "--show-current"}), "");
  EXPECT_EQ(repo.rev("main"), second);
}

TEST_F(RepoSetup, CommandsAnswerJsonAndReadTheirArguments) {
  command_registry::CommandTable table;
  page_commands::register_repo_setup_commands(table);
  app::AppHandle& app = test_support::program_lifetime_app(dir_ / "app");
  auto call = [&](std::string_view name, common::Json args) {
    return command_registry::invoke_and_wait(table, app, name, command_registry::Payload::from_json(std::move(args)));
  };
  test_support::GitRepo repo(dir_ / "repo");
  const std::string path = repo.path().string();

  auto attached = call("attach_workspace", {{"path", path}});
  ASSERT_TRUE(attached) << attached.error();
  // Compared as text, so the order of the keys counts too, and a missing base commit must appear
  // as null.
  EXPECT_EQ(common::to_compact(*attached),
            R"({"repo_path":")" + path + R"(","base_commit":null,"needs_git_init":false,)"
            R"("has_uncommitted_changes":true,"changed_files":["Repository has no commits yet."]})");
  // Arguments use camel case, as in repoPath, while the keys of the answer above use underscores.
  auto first = call("init_git_repo", {{"repoPath", path}});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, repo.head());
  auto second = call("commit_uncommitted", {{"repoPath", path}, {"message", "two"}});
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(call("create_base_branch", {{"repoPath", path}}).value(), *second);
  // Allowed because the commit just before left the tree clean. HEAD then stands at the first
  // commit, which is what the next attach reports.
  EXPECT_EQ(call("checkout_commit_detached", {{"repoPath", path}, {"commitSha", *first}}).value(), *first);
  EXPECT_EQ(call("attach_workspace", {{"path", path}}).value()["base_commit"], *first);

  EXPECT_EQ(call("commit_uncommitted", {{"repoPath", path}}).error(),
            "invalid args `message` for command `commit_uncommitted`: command commit_uncommitted missing required "
            "key message");
  // An error from the operation itself reaches the caller unchanged, without the command name that
  // the argument error carries.
  EXPECT_EQ(call("attach_workspace", {{"path", (dir_ / "none").string()}}).error(),
            "Path does not exist: " + (dir_ / "none").string());
}

}  // namespace
