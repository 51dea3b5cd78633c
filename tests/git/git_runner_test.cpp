#include "git/git_runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "support/git_repo.h"
#include "support/process_probe.h"
#include "support/temp_dir.h"

namespace {

using git_workspace::GitArgs;
using test_support::GitRepo;
using test_support::TempDir;

struct RunnerTest : ::testing::Test {
  TempDir dir;
  GitRepo repo{dir / "repo"};
  std::string first;
  void SetUp() override {
    repo.write("a.txt", "one\n");
    repo.write("bytes.bin", std::string("ok\xff\xfe", 4));
    first = repo.commit_all("first");
  }
};

TEST_F(RunnerTest, SuccessReturnsStdoutUntrimmed) {
  auto out = git_workspace::run_git(repo.path(), {"rev-parse", "HEAD"});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, first + "\n");
  auto owned = git_workspace::run_git_owned(repo.path(), GitArgs{"rev-parse", "HEAD"});
  EXPECT_EQ(owned.value(), first + "\n");
}

TEST_F(RunnerTest, StdoutIsRawBytesOrLossyText) {
  EXPECT_EQ(git_workspace::run_git_bytes(repo.path(), {"show", "HEAD:bytes.bin"}).value(), std::string("ok\xff\xfe", 4));
  EXPECT_EQ(git_workspace::run_git(repo.path(), {"show", "HEAD:bytes.bin"}).value(), "ok\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST_F(RunnerTest, FailureTexts) {
  repo.write("a.txt", "two\n");  // an unstaged change for the diff cases
  struct Case {
    GitArgs args;
    std::string expected;  // whole text, or prefix when ends_with_stderr
    bool prefix_only;
  } cases[] = {
      // The diagnosis is on standard error.
      {{"rev-parse", "missing^{commit}"}, R"(git ["rev-parse", "missing^{commit}"] failed: )", true},
      // Only standard output carries anything: the tail is that output, trimmed.
      {{"diff", "--exit-code", "--stat"},
       R"(git ["diff", "--exit-code", "--stat"] failed: a.txt | 2 +-)" "\n"
       " 1 file changed, 1 insertion(+), 1 deletion(-)",
       false},
      // Nothing at all: an empty tail.
      {{"diff", "--quiet"}, R"(git ["diff", "--quiet"] failed: )", false},
      // Ended by a signal (its alias kills it): how it ended, after what it said if it said anything.
      {{"-c", "alias.die=!kill -KILL $PPID", "die"}, R"(git ["-c", "alias.die=!kill -KILL $PPID", "die"] failed: signal: 9 (SIGKILL))", false},
      {{"-c", "alias.die=!echo dying >&2; kill -TERM $PPID", "die"},
       R"(git ["-c", "alias.die=!echo dying >&2; kill -TERM $PPID", "die"] failed: dying (signal: 15 (SIGTERM)))", false},
  };
  for (const auto& c : cases) {
    auto r = git_workspace::run_git(repo.path(), c.args);
    ASSERT_FALSE(r) << git_workspace::format_arg_list(c.args);
    if (c.prefix_only) {
      EXPECT_TRUE(r.error().starts_with(c.expected)) << r.error();
      EXPECT_GT(r.error().size(), c.expected.size()) << "stderr must follow";
      EXPECT_NE(r.error().back(), '\n');
    } else {
      EXPECT_EQ(r.error(), c.expected);
    }
  }
}

TEST_F(RunnerTest, WithStatusReportsExitCodesInsteadOfFailing) {
  auto r = git_workspace::run_git_with_status(repo.path(), {"merge-base", "--is-ancestor", "HEAD", "HEAD"});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->success());
  repo.write("a.txt", "changed\n");
  r = git_workspace::run_git_with_status(repo.path(), {"diff", "--quiet"});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->success());
  EXPECT_EQ(r->exit_code(), 1);
}

TEST(Runner, MissingDirectoryIsAStartFailure) {
  TempDir dir;
  test_support::use_hermetic_git_env();
  for (auto* run : {+[](const std::filesystem::path& p) { return git_workspace::run_git(p, {"status"}).error(); },
                    +[](const std::filesystem::path& p) {
                      return git_workspace::run_git_with_status(p, {"status"}).error();
                    }}) {
    EXPECT_EQ(run(dir / "nope"), R"(git ["status"] failed: No such file or directory (os error 2))");
    // A folder that is not absolute would be the process's own working folder, or one below it.
    EXPECT_EQ(run(""), R"(git ["status"] failed: the working folder must be an absolute path, got "")");
    EXPECT_EQ(run("."), R"(git ["status"] failed: the working folder must be an absolute path, got ".")");
  }
}

TEST_F(RunnerTest, LargeOutputOnBothPipesDoesNotDeadlock) {
  // An alias that writes 2 MB to each pipe, standard error first, then exits with 3.
  std::string alias =
      "alias.noise=!f() { yes err | head -c 2000000 >&2; yes out | head -c 2000000; exit 3; }; f";
  auto r = git_workspace::run_git_with_status(repo.path(), {"-c", alias, "noise"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->exit_code(), 3);
  EXPECT_EQ(r->stdout_bytes.size(), 2000000u);
  EXPECT_EQ(r->stderr_bytes.size(), 2000000u);
}

// A hook that hangs (with a helper of its own) holds git past its deadline: git is stopped with
// its whole process group, the hook and the helper included.
TEST_F(RunnerTest, AHungGitIsStoppedWithItsGroupAtTheDeadline) {
  using namespace std::chrono_literals;
  const auto group_file = dir / "group";
  repo.write(".git/hooks/pre-commit", "#!/bin/sh\ncut -d' ' -f5 /proc/$$/stat > '" + group_file.string() +
                                          "'\nsleep 120 &\nsleep 120\n");
  std::filesystem::permissions(repo.path() / ".git/hooks/pre-commit", std::filesystem::perms::owner_all);
  // The deadline leaves a loaded machine time to reach the hook; the hook alone would take two
  // minutes.
  auto started = std::chrono::steady_clock::now();
  auto r = git_workspace::run_git(repo.path(), {"commit", "--allow-empty", "-m", "hung"}, {.deadline = 4s});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), R"(git ["commit", "--allow-empty", "-m", "hung"] failed: timed out after 4000ms)");
  auto group = test_support::read_pid(group_file);
  ASSERT_TRUE(group);
  EXPECT_TRUE(test_support::group_gone_within(*group));
  EXPECT_EQ(repo.git({"rev-parse", "HEAD"}), first);
}

// A hook's background job that keeps git's pipes open does not hold the answer of a git that has
// finished.
TEST_F(RunnerTest, AHooksBackgroundJobDoesNotHoldAFinishedGit) {
  using namespace std::chrono_literals;
  repo.write(".git/hooks/post-commit", "#!/bin/sh\nsleep 120 &\n");
  std::filesystem::permissions(repo.path() / ".git/hooks/post-commit", std::filesystem::perms::owner_all);
  auto started = std::chrono::steady_clock::now();
  auto r = git_workspace::run_git_with_status(repo.path(), {"commit", "--allow-empty", "-m", "background"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->success());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);  // not the job's two minutes
}

TEST(Runner, ArgListEscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(git_workspace::format_arg_list({}), "[]");
  EXPECT_EQ(git_workspace::format_arg_list({"a\"b", "c\\d", "t\tn\n", ""}),
            R"(["a\"b", "c\\d", "t\tn\n", ""])");
}

TEST(Runner, OutsideInputGuards) {
  for (std::string_view ok : {"HEAD", "main", "a..b", "abc^{commit}", "HEAD~1", "x-y"})
    EXPECT_TRUE(git_workspace::refuse_option_revision(ok)) << ok;
  for (std::string_view bad : {"-p", "--output=/tmp/x", "-"}) {
    auto r = git_workspace::refuse_option_revision(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "Invalid revision `" + std::string(bad) + "`: a revision must not begin with \"-\"");
  }
  for (std::string_view ok : {"node-1", "a.b", "...", "-x"})
    EXPECT_TRUE(git_workspace::check_path_component(ok)) << ok;
  for (std::string_view bad : {std::string_view(""), std::string_view("."), std::string_view(".."), std::string_view("a/b"), std::string_view("/"), std::string_view("../x"), std::string_view("a\0b", 3)}) {
    auto r = git_workspace::check_path_component(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().starts_with("Invalid node id `")) << r.error();
  }
}

}  // namespace
