// The commit listing and the whole-commit diff read their statistics and patches in a few git
// calls. These tests hold them to what asking git once per commit and once per file gives, on a
// history with renames, binaries, a type change, merges, an empty commit and awkward file names.
#include <gtest/gtest.h>

#include <memory>

#include "git/commit_metadata.h"
#include "git/diff.h"
#include "git/git_runner.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace {

using namespace git_workspace;
using test_support::GitRepo;
using test_support::TempDir;

const std::string kTen = "l1\nl2\nl3\nl4\nl5\nl6\nl7\nl8\nl9\nl10\n";
const std::vector<std::string> kOddNames = {"with space.txt", "tab\there.txt", "line\nbreak.txt",
                                            "caf\xC3\xA9.txt", "quote\"d.txt", "star*.txt", "-dash.txt"};

struct BatchedHistoryTest : ::testing::Test {
  static inline std::unique_ptr<TempDir> dir;
  static inline std::unique_ptr<GitRepo> repo;
  static inline std::string root, wide, merge, empty;

  static void SetUpTestSuite() {
    dir = std::make_unique<TempDir>();
    repo = std::make_unique<GitRepo>(*dir / "repo");
    repo->write("plain.txt", kTen);
    repo->write("moved.txt", kTen);
    repo->write("dir/edited_move.txt", kTen + "tail\n");
    repo->write("bin.dat", std::string("\0\1\2\3", 4));
    repo->write("gone.txt", "bye\n");
    repo->write("link_target", "t\n");
    repo->write("becomes_link", "was a file\n");
    for (const auto& name : kOddNames) repo->write(name, "odd\n");
    root = repo->commit_all("root");

    repo->git({"checkout", "-q", "-b", "side"});
    repo->write("side.txt", "s\n");
    repo->commit_all("side work");
    repo->git({"checkout", "-q", "main"});

    repo->write("plain.txt", "l1\nTWO\n" + kTen.substr(6) + "more\n");
    repo->git({"mv", "moved.txt", "moved again.txt"});
    repo->remove("dir/edited_move.txt");
    repo->write("dir/sub/edited \xC3\xA9.txt", kTen + "changed\n");
    repo->write("bin.dat", std::string("\0\1\2\4\5", 5));
    repo->remove("gone.txt");
    repo->remove("becomes_link");
    std::filesystem::create_symlink("link_target", repo->path() / "becomes_link");
    for (const auto& name : kOddNames) repo->write(name, "odd\nchanged\n");
    repo->write("crlf.txt", "one\r\ntwo\r\n");
    wide = repo->commit_all("wide change");
    merge = repo->merge("side", "merge side");
    repo->git({"commit", "-q", "--allow-empty", "-m", "nothing"});
    empty = repo->head();
  }
  static void TearDownTestSuite() {
    repo.reset();
    dir.reset();
  }
};

// Statistics as one `git show --numstat` per commit reads them.
GitCommitMetadata with_stats_one_by_one(const std::filesystem::path& repo_path, GitCommitMetadata commit) {
  auto out = run_git(repo_path, {"show", "--numstat", "--format=", "--first-parent", "--root", "--end-of-options",
                                 commit.sha});
  EXPECT_TRUE(out) << out.error();
  NumstatTable table = parse_numstat(out.value_or(""));
  commit.files_changed_count = table.size();
  uint64_t additions = 0, deletions = 0;
  for (const auto& [path, counts] : table) {
    additions += counts.first;
    deletions += counts.second;
  }
  commit.total_additions = additions;
  commit.total_deletions = deletions;
  return commit;
}

TEST_F(BatchedHistoryTest, CommitStatisticsMatchOneGitCallPerCommit) {
  auto all = list_all_commits(repo->path(), std::nullopt, {}, std::nullopt);
  ASSERT_TRUE(all) << all.error();
  ASSERT_EQ(all->size(), 5u);
  for (const auto& commit : *all) EXPECT_EQ(commit, with_stats_one_by_one(repo->path(), commit)) << commit.subject;

  auto missing = list_missing_commits(repo->path(), std::nullopt, "main", 2);
  ASSERT_TRUE(missing) << missing.error();
  ASSERT_EQ(missing->size(), 3u);  // the parent of the oldest listed commit comes first
  for (const auto& commit : *missing)
    EXPECT_EQ(commit, with_stats_one_by_one(repo->path(), commit)) << commit.subject;

  auto range = list_addable_commit_range(repo->path(), root, empty, std::nullopt);
  ASSERT_TRUE(range) << range.error();
  ASSERT_EQ(range->size(), 3u);
  for (const auto& commit : *range) EXPECT_EQ(commit, with_stats_one_by_one(repo->path(), commit)) << commit.subject;
  EXPECT_EQ(range->at(2).files_changed_count, 0u);  // the empty commit
}

TEST_F(BatchedHistoryTest, HistoryPassesReadWhatReadingEachCommitAloneGives) {
  // Every commit behind the merge and the empty commit, in one call, then their statistics in one.
  auto history = read_commit_history(repo->path(), {empty, merge}, 100);
  ASSERT_TRUE(history) << history.error();
  ASSERT_EQ(history->size(), 5u);
  EXPECT_EQ(history->front().sha, empty);
  ASSERT_TRUE(attach_commit_stats_many(repo->path(), *history));
  for (const auto& commit : *history) {
    auto alone = read_commit_metadata_sync(repo->path(), commit.sha);
    ASSERT_TRUE(alone) << alone.error();
    EXPECT_EQ(commit, *alone) << commit.subject;
  }

  // A limit cuts the walk; a tip that names no object is passed over; a line break cannot split one
  // name into two revisions; nothing is read for no tips or a limit of 0.
  EXPECT_EQ(read_commit_history(repo->path(), {empty}, 2).value().size(), 2u);
  auto unknown = read_commit_history(repo->path(), {std::string(40, 'f'), root}, 100);
  ASSERT_TRUE(unknown) << unknown.error();
  ASSERT_EQ(unknown->size(), 1u);
  EXPECT_EQ(unknown->front().sha, root);
  EXPECT_EQ(read_commit_history(repo->path(), {root + "\n" + merge}, 100).value().size(), 0u);
  EXPECT_TRUE(read_commit_history("/nonexistent", {}, 100).value().empty());
  EXPECT_TRUE(read_commit_history("/nonexistent", {root}, 0).value().empty());

  // A name git would take for an option never reaches it.
  auto option = read_commit_history(repo->path(), {root, "--all"}, 100);
  ASSERT_FALSE(option);
  EXPECT_EQ(option.error(), "Invalid revision `--all`: a revision must not begin with \"-\"");

  // A commit whose statistics git cannot read in the batch keeps none; the others keep theirs.
  std::vector<GitCommitMetadata> mixed(2);
  mixed[0].sha = wide;
  mixed[1].sha = std::string(40, 'e');
  ASSERT_TRUE(attach_commit_stats_many(repo->path(), mixed));
  EXPECT_EQ(mixed[0], with_stats_one_by_one(repo->path(), mixed[0]));
  EXPECT_FALSE(mixed[1].files_changed_count.has_value());
}

// The diff as asking git for each file's patch on its own gives it.
DiffResult diff_one_file_at_a_time(const std::filesystem::path& repo_path, const std::string& from,
                                   const std::string& to) {
  auto result = diff_commits(repo_path, from, to, false);
  EXPECT_TRUE(result) << result.error();
  for (FileDiff& file : result->files) {
    std::string patch = run_git(repo_path, {"diff", "--end-of-options", from, to, "--", literal_pathspec(file.path)})
                            .value_or(std::string());
    file.is_binary = patch.find("Binary files") != std::string::npos;
    if (!file.is_binary) file.hunks = parse_hunks(patch);
  }
  return *result;
}

TEST_F(BatchedHistoryTest, WholeCommitDiffMatchesOnePatchPerFile) {
  for (auto [from, to] : {std::pair{root, wide}, std::pair{wide, root}, std::pair{root, merge}}) {
    auto batched = diff_commits(repo->path(), from, to, true);
    ASSERT_TRUE(batched) << batched.error();
    DiffResult expected = diff_one_file_at_a_time(repo->path(), from, to);
    EXPECT_EQ(to_json(*batched).dump(), to_json(expected).dump());
  }
  auto batched = diff_commits(repo->path(), root, wide, true);
  ASSERT_TRUE(batched);
  size_t renamed = 0, binary = 0, with_hunks = 0;
  for (const auto& f : batched->files) {
    renamed += f.status == FileStatus::Renamed;
    binary += f.is_binary;
    with_hunks += f.hunks && !f.hunks->empty();
  }
  EXPECT_EQ(renamed, 2u);
  EXPECT_EQ(binary, 1u);
  EXPECT_EQ(with_hunks, batched->files.size() - 1);
}

}  // namespace
