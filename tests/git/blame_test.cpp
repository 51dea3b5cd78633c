/*
 * Runs git_compute_blame against one small repository and compares lines, blob ids, error texts
 * and JSON with expected values. The repository is built once for the suite and the tests only
 * read it, so they can run in any order. Before each test TMPDIR is pointed at a fresh directory,
 * which lets the tests that call scratch_left() detect scratch files that outlive a call. The last
 * test goes through the command table instead of calling the function directly, which pins the
 * argument names and the JSON a caller receives.
 */
#include "git/blame.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include "commands/page_commands.h"
#include "ipc/command_registry.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace {

using namespace git_workspace;
using test_support::GitRepo;
using test_support::TempDir;

namespace fs = std::filesystem;

const std::string kListed = "0123456789abcdef0123456789abcdef01234567";  // a 40-character word

// root: every file below; second: line 2 of text.txt changed.
struct BlameTest : ::testing::Test {
  static inline std::unique_ptr<TempDir> dir;
  static inline std::unique_ptr<GitRepo> repo;
  static inline std::string root, second;

  static void SetUpTestSuite() {
    dir = std::make_unique<TempDir>();
    repo = std::make_unique<GitRepo>(*dir / "repo");
    repo->write("text.txt", "one\ntwo\nthree\n");
    repo->write("empty.txt", "");
    repo->write("bin.dat", std::string("\xff\xfe\0ab\nx\x80y", 9));  // no final line end
    repo->write("crlf.txt", "a\r\nb\r\n");
    // The first line has the shape of a porcelain header and the second starts with a tab, as
    // porcelain content lines do. A parser that goes by looks instead of position would miscount
    // here.
    repo->write("ids.txt", kListed + " 1 1 1\n\t" + kListed + "\n");
    repo->write("dir/x.txt", "x\n");
    root = repo->commit_all("root");
    repo->write("text.txt", "one\nTWO\nthree\n");
    // The autocrlf setting comes after both commits. Were it on earlier, staging would store
    // crlf.txt with bare LF and the CRLF cases would test nothing.
    second = repo->commit_all("second");
    // Line-end conversion must not touch the hashed bytes.
    repo->git({"config", "core.autocrlf", "true"});
  }
  static void TearDownTestSuite() {
    repo.reset();
    dir.reset();
  }

  // Scratch directories go into a private temporary directory, so a test can see they are removed.
  void SetUp() override {
    tmp = std::make_unique<TempDir>();
    // The value is copied because setenv may invalidate the pointer getenv returned. The optional
    // keeps an unset variable apart from an empty one, so TearDown can restore either state.
    old_tmpdir = std::getenv("TMPDIR") ? std::optional<std::string>(std::getenv("TMPDIR")) : std::nullopt;
    setenv("TMPDIR", tmp->path().c_str(), 1);
  }
  void TearDown() override {
    if (old_tmpdir)
      setenv("TMPDIR", old_tmpdir->c_str(), 1);
    else
      unsetenv("TMPDIR");
    tmp.reset();
  }
  // Looks in tmp itself, not wherever TMPDIR points, so it still works after a test redirects the
  // variable.
  bool scratch_left() const { return !fs::is_empty(tmp->path()); }

  std::unique_ptr<TempDir> tmp;
  std::optional<std::string> old_tmpdir;
};

TEST_F(BlameTest, LinesTable) {
  struct Line {
    std::string content, author;
  };
  // The table is local because root and second are filled in only by SetUpTestSuite; a
  // namespace-scope table would copy empty strings.
  struct Case {
    std::string name, commit, path;
    std::vector<Line> lines;
  } cases[] = {
      {"text at second", second, "text.txt", {{"one", root}, {"TWO", second}, {"three", root}}},
      {"text at root (boundary lines)", root, "text.txt", {{"one", root}, {"two", root}, {"three", root}}},
      {"by branch name", "main", "text.txt", {{"one", root}, {"TWO", second}, {"three", root}}},
      {"empty", second, "empty.txt", {}},
      {"binary, invalid UTF-8", second, "bin.dat",
       {{std::string("\xEF\xBF\xBD\xEF\xBF\xBD\0ab", 9), root}, {"x\xEF\xBF\xBDy", root}}},
      {"CRLF", root, "crlf.txt", {{"a", root}, {"b", root}}},
      {"lines that look like headers", root, "ids.txt", {{kListed + " 1 1 1", root}, {"\t" + kListed, root}}},
  };
  for (const auto& c : cases) {
    auto got = git_compute_blame(repo->path(), c.commit, c.path);
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    EXPECT_EQ(got->node_id, c.commit) << c.name;
    EXPECT_EQ(got->file_path, c.path) << c.name;
    EXPECT_TRUE(got->file_exists) << c.name;
    EXPECT_FALSE(got->is_binary) << c.name;
    EXPECT_TRUE(got->warnings.empty()) << c.name;
    // git's own blob id, whatever the bytes.
    EXPECT_EQ(got->file_hash, repo->git({"rev-parse", c.commit + ":" + c.path})) << c.name;
    // Both sizes are asserted before the loop, since it indexes entries by the expected count.
    ASSERT_EQ(got->total_lines, c.lines.size()) << c.name;
    ASSERT_EQ(got->entries.size(), c.lines.size()) << c.name;
    for (size_t i = 0; i < c.lines.size(); ++i) {
      const auto& e = got->entries[i];
      EXPECT_EQ(e.line_start, i + 1) << c.name;
      EXPECT_EQ(e.line_end, i + 1) << c.name;
      EXPECT_EQ(e.content, c.lines[i].content) << c.name << " line " << i + 1;
      EXPECT_EQ(e.author_node_id, c.lines[i].author) << c.name << " line " << i + 1;
      // Only the commit's own full id marks its lines.
      EXPECT_EQ(e.is_base, c.lines[i].author == c.commit) << c.name << " line " << i + 1;
    }
    EXPECT_FALSE(scratch_left()) << c.name;
  }
  // A fixed id for zero bytes of content, so this check does not lean on rev-parse.
  EXPECT_EQ(git_compute_blame(repo->path(), second, "empty.txt")->file_hash,
            "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391");
}

TEST_F(BlameTest, MissingFilesAndFailures) {
  // The first pair spells out std::string because it fixes the element type for the braced pairs
  // after it. An absent path, an unknown name, a path with a leading dash and a full-length id
  // without an object all count as a missing file, not an error.
  for (auto [commit, path] : {std::pair{second, std::string("nope.txt")}, {std::string("nope"), "text.txt"},
                              {second, "-x"}, {std::string(40, 'f'), "text.txt"}}) {
    auto got = git_compute_blame(repo->path(), commit, path);
    ASSERT_TRUE(got) << commit << ":" << path << ": " << got.error();
    EXPECT_EQ(common::to_compact(to_json(*got)),
              R"({"node_id":")" + commit + R"(","file_path":")" + path +
                  R"(","total_lines":0,"entries":[],"file_hash":null,"is_binary":false,"file_exists":false,)"
                  R"("warnings":["File not found at commit"]})");
  }

  // A directory does exist at the commit, so it is an error and not a missing file. Only the start
  // of the message is compared, leaving git's own wording free.
  auto directory = git_compute_blame(repo->path(), second, "dir");
  ASSERT_FALSE(directory);
  EXPECT_TRUE(directory.error().starts_with(R"(git ["blame", "--porcelain", ")" + second +
                                            R"(", "--", "dir"] failed: fatal: )"))
      << directory.error();

  EXPECT_EQ(git_compute_blame(repo->path(), "--output=x", "text.txt").error(),
            "Invalid revision `--output=x`: a revision must not begin with \"-\"");
  EXPECT_FALSE(git_compute_blame(dir->path() / "missing", second, "text.txt"));  // git cannot start there

  // No place for the scratch file: the system's text, and nothing left behind.
  setenv("TMPDIR", (tmp->path() / "missing").c_str(), 1);
  auto no_tmp = git_compute_blame(repo->path(), second, "text.txt");
  ASSERT_FALSE(no_tmp);
  EXPECT_TRUE(no_tmp.error().ends_with(")") && no_tmp.error().find("(os error ") != std::string::npos)
      << no_tmp.error();
  EXPECT_FALSE(scratch_left());
}

TEST_F(BlameTest, ConcurrentCallsOnOneFile) {
  // Sized up front so that each thread writes to its own element; growing the vector while they
  // run would invalidate their references.
  std::vector<Result<GitBlameResult>> results(4);
  std::vector<std::thread> threads;
  for (auto& r : results)
    threads.emplace_back([&r] { r = git_compute_blame(repo->path(), second, "text.txt"); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error();
    // The first pass asserts results[0] itself, so dereferencing it in later passes is valid.
    EXPECT_EQ(*r, *results[0]);
    EXPECT_TRUE(r->file_hash);
  }
  EXPECT_FALSE(scratch_left());
}

TEST_F(BlameTest, PageCommand) {
  command_registry::CommandTable table;
  page_commands::register_git_ref_commands(table);
  app::AppHandle& app = test_support::program_lifetime_app(dir->path() / "app");
  auto call = [&](common::Json args) {
    return command_registry::invoke_and_wait(table, app, "git_compute_blame",
                                             command_registry::Payload::from_json(std::move(args)));
  };
  auto answer = call({{"repoPath", repo->path().string()}, {"commit", root}, {"filePath", "crlf.txt"}});
  ASSERT_TRUE(answer) << answer.error();
  // The contents are "a" and "b" without the carriage return, yet file_hash is the id of the
  // stored bytes that include it.
  EXPECT_EQ(common::to_compact(*answer),
            R"({"node_id":")" + root + R"(","file_path":"crlf.txt","total_lines":2,"entries":[)"
            R"({"line_start":1,"line_end":1,"content":"a","author_node_id":")" + root + R"(","is_base":true},)"
            R"({"line_start":2,"line_end":2,"content":"b","author_node_id":")" + root + R"(","is_base":true}],)"
            R"("file_hash":")" + repo->git({"rev-parse", root + ":crlf.txt"}) + R"(","is_binary":false,"file_exists":true,"warnings":[]})");
  EXPECT_EQ(call({{"repoPath", repo->path().string()}, {"commit", root}}).error(),
            "invalid args `filePath` for command `git_compute_blame`: command git_compute_blame missing required key "
            "filePath");
}

}  // namespace
