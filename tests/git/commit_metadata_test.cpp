/*
 * Checks how commit records are read from git, starting with the parsing of a single tab-separated
 * line. A repository with a merge, a side branch, a stray branch and an unrelated root is built
 * once and shared by the fixture's tests, which cover single reads, batches, listings, ranges and
 * descent. Tests that delete git objects use repositories of their own, so the shared one stays
 * intact. The last test goes through the command table and compares its JSON with known text or
 * with direct calls.
 */
#include "git/commit_metadata.h"

#include <gtest/gtest.h>

#include <memory>

#include "commands/page_commands.h"
#include "ipc/command_registry.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace {

using namespace git_workspace;
namespace fs = std::filesystem;
using test_support::GitRepo;
using test_support::TempDir;

// Reduces records to their ids in the same order, so a comparison also catches duplicates and
// misplaced commits.
std::vector<std::string> shas(const std::vector<GitCommitMetadata>& commits) {
  std::vector<std::string> out;
  for (const auto& c : commits) out.push_back(c.sha);
  return out;
}

// Skips empty lines and keeps a last line that has no newline. For "a\n\nb" it takes "a", finds an
// empty span at index 2, then takes "b" up to the end of the text.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// main:   root - c2 - c3 - c4 - merge(side) - empty
//                 \     \- s1 - s2 (side) -/
//                  \- t1 (stray, never merged)
// lonely: l1 (an unrelated root)
struct HistoryTest : ::testing::Test {
  static inline std::unique_ptr<TempDir> dir;
  static inline std::unique_ptr<GitRepo> repo;
  static inline std::string root, c2, c3, c4, s1, s2, merge, empty, t1, l1;

  static void SetUpTestSuite() {
    dir = std::make_unique<TempDir>();
    repo = std::make_unique<GitRepo>(*dir / "repo");
    repo->write("a.txt", "1\n2\n3\n");
    // The length is given explicitly because the text starts with a NUL, which would otherwise end
    // it. That NUL also makes git treat the file as binary.
    repo->write("b.bin", std::string("\0\1", 2));
    root = repo->commit_all("root");
    // Replaces one line and appends another, so c2 counts 2 additions and 1 deletion.
    repo->write("a.txt", "1\nTWO\n3\n4\n");
    c2 = repo->commit_all("second\twith a tab");
    repo->write("b.bin", std::string("\0\2", 2));
    c3 = repo->commit_all("binary only");
    repo->git({"checkout", "-q", "-b", "side"});
    repo->write("side.txt", "s\n");
    s1 = repo->commit_all("s1");
    repo->write("side.txt", "s\nt\n");
    s2 = repo->commit_all("s2");
    repo->git({"checkout", "-q", "main"});
    repo->write("a.txt", "1\nTWO\n3\n4\n5\n");
    // Main gains a commit of its own after side branched off, so the merge joins two diverged
    // lines and has two parents.
    c4 = repo->commit_all("c4");
    merge = repo->merge("side", "merge side");
    // Produces a commit with no changes, no subject and no author email, to test the blank fields.
    repo->git({"commit", "-q", "--allow-empty", "--allow-empty-message", "-m", "", "--author", "Nobody <>"});
    empty = repo->head();
    repo->git({"checkout", "-q", "-b", "stray", c2});
    repo->write("stray.txt", "x\n");
    t1 = repo->commit_all("t1");
    // An orphan branch starts without a parent, so l1 becomes a second root that shares no history
    // with main.
    repo->git({"checkout", "-q", "--orphan", "lonely"});
    repo->write("lonely.txt", "l\n");
    l1 = repo->commit_all("l1");
    // Later tests name main and expect it checked out.
    repo->git({"checkout", "-q", "main"});
  }
  static void TearDownTestSuite() {
    repo.reset();
    dir.reset();
  }
};

TEST(CommitLine, ParseTable) {
  // Each field is trimmed, and the double space between the parents does not produce an empty
  // parent.
  auto full = parse_commit_metadata_line(" abc \tp1  p2\t subj \t Ann \t a@x \t2024-01-01T00:00:00+00:00\n");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->sha, "abc");
  EXPECT_EQ(full->parents, (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(full->subject, "subj");
  EXPECT_EQ(full->author_name, "Ann");
  EXPECT_EQ(full->author_email, "a@x");
  EXPECT_EQ(full->authored_at, "2024-01-01T00:00:00+00:00");
  // The line carries no statistics, so the counts stay absent rather than zero.
  EXPECT_FALSE(full->files_changed_count);

  // Six fields with all but the first blank. A blank subject stays an empty string, while a blank
  // name, email or date becomes absent.
  auto blanks = parse_commit_metadata_line("abc\t\t\t \t\t");
  ASSERT_TRUE(blanks);
  EXPECT_TRUE(blanks->parents.empty());
  EXPECT_EQ(blanks->subject, "");
  EXPECT_FALSE(blanks->author_name);
  EXPECT_FALSE(blanks->author_email);
  EXPECT_FALSE(blanks->authored_at);

  // A TAB in the subject shifts the later fields; the last field keeps the rest.
  auto shifted = parse_commit_metadata_line("abc\t\tsub\tject\tAnn\ta@x\tdate");
  ASSERT_TRUE(shifted);
  EXPECT_EQ(shifted->author_name, "ject");
  EXPECT_EQ(shifted->authored_at, "a@x\tdate");

  // Five fields are one too few, so the line is rejected.
  EXPECT_FALSE(parse_commit_metadata_line("abc\tp\ts\tn\te"));
  // A blank id rejects the line even when the other fields are filled.
  EXPECT_FALSE(parse_commit_metadata_line(" \tp\ts\tn\te\td"));
  // Lines that do not parse are skipped without failing the rest, and the carriage return after
  // the first record is trimmed away.
  EXPECT_EQ(shas(read_commit_lines("a\t\t\t\t\t\r\n\n  \nnot a commit\nb\t\t\t\t\t\n")),
            (std::vector<std::string>{"a", "b"}));
}

TEST_F(HistoryTest, OneCommitWithStatistics) {
  auto r = read_commit_metadata_sync(repo->path(), root);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->parents.empty());
  EXPECT_EQ(r->subject, "root");
  EXPECT_EQ(r->author_name, "Test User");
  EXPECT_EQ(r->author_email, "test@example.com");
  EXPECT_EQ(r->authored_at, "2024-01-01T00:02:00+00:00");
  // A root commit counts every file as added; a binary file adds no lines.
  EXPECT_EQ(r->files_changed_count, 2u);
  EXPECT_EQ(r->total_additions, 3u);
  EXPECT_EQ(r->total_deletions, 0u);

  struct Case {
    std::string name;
    std::vector<std::string> parents;
    std::string subject;
    uint64_t files, additions, deletions;
  } cases[] = {
      {" " + c2 + "\n", {root}, "second", 1, 2, 1},  // the name is trimmed; the subject ends at its TAB
      {c3, {c2}, "binary only", 1, 0, 0},
      {"main~1", {c4, s2}, "merge side", 1, 2, 0},  // a merge compares with its first parent
      {"main", {merge}, "", 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto m = read_commit_metadata_sync(repo->path(), c.name);
    ASSERT_TRUE(m) << c.name << ": " << m.error();
    EXPECT_EQ(m->parents, c.parents) << c.name;
    EXPECT_EQ(m->subject, c.subject) << c.name;
    EXPECT_EQ(m->files_changed_count, c.files) << c.name;
    EXPECT_EQ(m->total_additions, c.additions) << c.name;
    EXPECT_EQ(m->total_deletions, c.deletions) << c.name;
  }
  auto blank = read_commit_metadata_sync(repo->path(), empty);
  EXPECT_EQ(blank->author_name, "Nobody");
  // An empty email in the commit is reported as absent, while the name beside it is kept.
  EXPECT_FALSE(blank->author_email);

  auto missing = read_commit_metadata_sync(repo->path(), "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with(
      R"(git ["show", "-s", "--format=%H\t%P\t%s\t%an\t%ae\t%aI", "--end-of-options", "nope"] failed: fatal: )"))
      << missing.error();
  // A leading dash gives the program's own refusal instead of git's error text.
  EXPECT_EQ(read_commit_metadata_sync(repo->path(), "--all").error(),
            "Invalid revision `--all`: a revision must not begin with \"-\"");

  // Statistics that cannot be read stay absent.
  {
    TempDir scratch;
    GitRepo broken(scratch / "repo");
    broken.write("gone.txt", "its blob is lost\n");
    const std::string commit = broken.commit_all("lost blob");
    const std::string blob = broken.git({"rev-parse", "HEAD:gone.txt"});
    // A loose object is stored under the first two digits of its id, with the rest as the file
    // name. Deleting the blob leaves the commit and its tree readable, but the diff needed for the
    // counts cannot be made.
    fs::remove(broken.path() / ".git/objects" / blob.substr(0, 2) / blob.substr(2));
    auto read = read_commit_metadata_sync(broken.path(), commit);
    // Losing the statistics does not fail the read; the record returns with its other fields.
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->sha, commit);
    EXPECT_EQ(read->subject, "lost blob");
    EXPECT_FALSE(read->files_changed_count);
    EXPECT_FALSE(read->total_additions);
  }
  GitCommitMetadata ghost;
  ghost.sha = std::string(40, '0');
  EXPECT_TRUE(attach_commit_stats(repo->path(), ghost));  // a git failure outside a stop leaves the record
  EXPECT_FALSE(ghost.files_changed_count);
  EXPECT_FALSE(ghost.total_additions);
}

TEST_F(HistoryTest, ManyCommitsInOneCall) {
  EXPECT_TRUE(read_commit_metadata_many(dir->path() / "not-a-repo", {}).value().empty());  // no git runs
  // The answer follows the requested order, here with c3 before its ancestor root, not the order
  // of history.
  auto many = read_commit_metadata_many(repo->path(), {c3, root, merge});
  ASSERT_TRUE(many) << many.error();
  EXPECT_EQ(shas(*many), (std::vector<std::string>{c3, root, merge}));
  // This call reads records only; attach_commit_stats_many adds the counts.
  EXPECT_FALSE(many->at(0).files_changed_count);
  // One unknown id fails the whole batch, and the valid root is not returned on its own.
  auto bad = read_commit_metadata_many(repo->path(), {root, std::string(40, 'f')});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("failed: fatal: bad object"), std::string::npos) << bad.error();
}

TEST_F(HistoryTest, AllCommitsMatchGitLog) {
  // Asks git itself for the expected ids, so order and selection are compared with git log rather
  // than with a fixed list. The extra arguments come after --all.
  auto git_log = [&](std::vector<std::string> extra) {
    std::vector<std::string> args{"log", "--all", "--format=%H"};
    args.insert(args.end(), extra.begin(), extra.end());
    return lines_of(repo->try_git(args).out);
  };
  auto all = list_all_commits(repo->path(), std::nullopt, {}, std::nullopt);
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(shas(*all), git_log({}));
  // Six commits on main's first-parent line, two on side, plus t1 and l1.
  EXPECT_EQ(all->size(), 10u);
  for (const auto& c : *all) EXPECT_TRUE(c.files_changed_count) << c.sha;

  EXPECT_EQ(shas(list_all_commits(repo->path(), 3, {}, std::nullopt).value()), git_log({"-3"}));
  // Here a limit of 0 gives nothing, whereas list_missing_commits reads 0 as no limit.
  EXPECT_TRUE(list_all_commits(repo->path(), 0, {}, std::nullopt).value().empty());
  // Exclusions are trimmed and blank ones dropped. Excluding a branch removes its whole history,
  // so only c4, the merge, the empty commit and t1 remain.
  EXPECT_EQ(shas(list_all_commits(repo->path(), std::nullopt, {" side ", "  ", "lonely"}, std::nullopt).value()),
            git_log({"--not", "side", "lonely"}));

  // Descendants of c3 go; c3 itself, its ancestors and unrelated commits stay.
  auto kept = shas(list_all_commits(repo->path(), std::nullopt, {}, " " + c3 + " ").value());
  // Five of the ten go: c4, s1, s2, the merge and the empty commit. t1 stays because it branched
  // off at c2, before c3.
  EXPECT_EQ(kept, (std::vector<std::string>{l1, t1, c3, c2, root}));
  // A failing descendant listing removes nothing.
  EXPECT_EQ(list_all_commits(repo->path(), std::nullopt, {}, "nope").value().size(), 10u);

  // An exclusion that starts with a dash fails the listing; it is not dropped as a blank one is.
  EXPECT_FALSE(list_all_commits(repo->path(), std::nullopt, {"--output=x"}, std::nullopt));
}

// A commit whose contents git cannot read loses only its own statistics, in every listing.
TEST(CommitStatistics, AnUnreadableCommitLosesOnlyItsOwn) {
  // A repository of its own, because the damage below would break the counts in the shared one.
  TempDir dir;
  GitRepo repo(dir / "repo");
  std::vector<std::string> ids;
  for (const char* name : {"one", "two", "three", "four"}) {
    // The text differs per file because git stores equal contents as one blob; shared contents
    // would spread the damage to other commits.
    repo.write(std::string(name) + ".txt", std::string(name) + " only here\n");
    ids.push_back(repo.commit_all(name));
  }
  // The blob the second commit added is gone: its log line reads, its diff cannot.
  const std::string blob = repo.git({"rev-parse", ids[1] + ":two.txt"}).substr(0, 40);
  fs::remove(repo.path() / ".git" / "objects" / blob.substr(0, 2) / blob.substr(2));

  // Expects all four records, with counts on each but the second. The later commits leave two.txt
  // unchanged, so their diffs do not need the lost blob.
  auto expect_stats_but_second = [&](const std::vector<GitCommitMetadata>& commits, const char* listing) {
    // A failed ASSERT leaves only this lambda, so the remaining listings are still checked.
    ASSERT_EQ(commits.size(), 4u) << listing;
    for (const auto& c : commits) EXPECT_EQ(c.files_changed_count.has_value(), c.sha != ids[1]) << listing << " " << c.sha;
  };
  expect_stats_but_second(list_all_commits(repo.path(), std::nullopt, {}, std::nullopt).value(), "all commits");
  expect_stats_but_second(list_missing_commits(repo.path(), std::nullopt, "main", std::nullopt).value(), "missing");
  auto many = read_commit_metadata_many(repo.path(), ids).value();
  // The attach step reports success although one commit's counts could not be read.
  ASSERT_TRUE(attach_commit_stats_many(repo.path(), many));
  expect_stats_but_second(many, "many");
}

TEST_F(HistoryTest, MissingCommits) {
  // The listing follows first parents, oldest first, so s1 and s2 are left out although the merge
  // brought them in.
  auto first_parent = std::vector<std::string>{root, c2, c3, c4, merge, empty};
  auto all = list_missing_commits(repo->path(), std::nullopt, "main", 50);
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(shas(*all), first_parent);  // the whole history fits: no extra record
  // A blank starting commit counts as none given, and a limit of 0 as no limit.
  EXPECT_EQ(shas(list_missing_commits(repo->path(), "  ", "main", 0).value()), first_parent);

  // The limit of 2 selects the merge and the empty commit; c4 is added as the parent of the older
  // one, so three records come back.
  auto cut = list_missing_commits(repo->path(), std::nullopt, "main", 2);
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_EQ(shas(*cut), (std::vector<std::string>{c4, merge, empty}));  // the parent of the oldest comes first
  for (const auto& c : *cut) EXPECT_TRUE(c.files_changed_count) << c.sha;

  EXPECT_EQ(shas(list_missing_commits(repo->path(), c3, "main", std::nullopt).value()),
            (std::vector<std::string>{c4, merge, empty}));
  // From a side branch: the commits after the common ancestor.
  EXPECT_EQ(shas(list_missing_commits(repo->path(), t1, "main", std::nullopt).value()),
            (std::vector<std::string>{c3, c4, merge, empty}));
  auto unrelated = list_missing_commits(repo->path(), l1, "main", std::nullopt);
  ASSERT_FALSE(unrelated);
  // With no common ancestor git merge-base prints no message, so the error ends right after
  // "failed: ".
  EXPECT_EQ(unrelated.error(), R"(git ["merge-base", "--end-of-options", ")" + l1 + R"(", "main"] failed: )");
}

TEST_F(HistoryTest, RangesAndDescent) {
  // Runs the same checks on both range functions. The unary plus turns the lambda into a plain
  // function pointer, so both entries of the braced list have one type.
  for (auto* range : {&read_commit_metadata_range_sync, +[](const std::filesystem::path& p, std::string_view b,
                                                            std::string_view t) {
                        return list_addable_commit_range(p, b, t, std::nullopt);
                      }}) {
    // The two names resolve to the same commit, so the range is empty rather than an error.
    EXPECT_TRUE((*range)(repo->path(), "main", empty).value().empty());  // same commit, named differently
    auto r = (*range)(repo->path(), c2, "main");
    ASSERT_TRUE(r) << r.error();
    // The base is left out and the tip included, and the side commits stay out as in the
    // missing-commit listing.
    EXPECT_EQ(shas(*r), (std::vector<std::string>{c3, c4, merge, empty}));
    for (const auto& c : *r) EXPECT_TRUE(c.total_additions) << c.sha;
    EXPECT_FALSE((*range)(repo->path(), "nope", "main"));
  }
  EXPECT_EQ(read_commit_metadata_range_sync(repo->path(), "main", c2).error(),
            "Tip commit is not a descendant of the base commit.");
  // t1 is not an ancestor of main, so the range is refused, whereas list_missing_commits accepts
  // it and starts from the common ancestor.
  EXPECT_EQ(list_addable_commit_range(repo->path(), t1, "main", std::nullopt).error(),
            "Selected commit is not a descendant of this node's current code commit.");
  // A limit keeps the commits nearest the tip, oldest first; 0 means no limit.
  EXPECT_EQ(shas(list_addable_commit_range(repo->path(), c2, "main", 2).value()),
            (std::vector<std::string>{merge, empty}));
  EXPECT_EQ(list_addable_commit_range(repo->path(), c2, "main", 0).value().size(), 4u);

  // The possible ancestor comes first and the possible descendant second; swapping them gives
  // false below.
  EXPECT_TRUE(commit_is_descendant(repo->path(), root, "main"));
  // s1 reaches main only through the merge's second parent, so descent follows all parents even
  // though the listings do not.
  EXPECT_TRUE(commit_is_descendant(repo->path(), " " + s1 + " ", "main"));
  // A commit counts as a descendant of itself.
  EXPECT_TRUE(commit_is_descendant(repo->path(), "main", "main"));
  EXPECT_FALSE(commit_is_descendant(repo->path(), "main", root));
  // An unknown or refused name answers false, so a caller cannot tell it from a commit that is
  // simply unrelated.
  EXPECT_FALSE(commit_is_descendant(repo->path(), "nope", "main"));
  EXPECT_FALSE(commit_is_descendant(repo->path(), "--all", "main"));
}

TEST_F(HistoryTest, CommandsAnswerRecordsAndArgumentErrors) {
  command_registry::CommandTable table;
  page_commands::register_git_history_commands(table);
  app::AppHandle& app = test_support::program_lifetime_app(dir->path() / "app");
  auto call = [&](std::string_view name, common::Json args) {
    return command_registry::invoke_and_wait(table, app, name, command_registry::Payload::from_json(std::move(args)));
  };
  std::string repo_path = repo->path().string();

  auto listed = call("list_all_commits", {{"repoPath", repo_path}, {"limit", 2}, {"exclusions", {"lonely"}}});
  ASSERT_TRUE(listed) << listed.error();
  // The command must return the same records as the direct call, so this checks how the arguments
  // are passed on rather than the listing itself.
  EXPECT_EQ(*listed, to_json_array(list_all_commits(repo->path(), 2, {"lonely"}, std::nullopt).value()));

  auto one = call("read_commit_metadata", {{"repoPath", repo_path}, {"commitSha", root}});
  ASSERT_TRUE(one) << one.error();
  // Compact text fixes the key order and shows that the statistics are part of the answer.
  EXPECT_EQ(common::to_compact(*one),
            R"({"sha":")" + root + R"(","parents":[],"subject":"root","author_name":"Test User",)"
            R"("author_email":"test@example.com","authored_at":"2024-01-01T00:02:00+00:00",)"
            R"("files_changed_count":2,"total_additions":3,"total_deletions":0})");

  auto files = call("list_files_at_commit", {{"repoPath", repo_path}, {"commit", root}});
  EXPECT_EQ(common::to_compact(files.value()), R"(["a.txt","b.bin"])");
  auto diff = call("diff_commits", {{"repoPath", repo_path}, {"fromCommit", root}, {"toCommit", c2},
                                    {"includeContent", false}});
  ASSERT_TRUE(diff) << diff.error();
  // The same two added lines that the statistics count for c2.
  EXPECT_EQ((*diff)["stats"]["total_additions"], 2);

  // includeContent has no default; leaving it out is an argument error even though both commits
  // are valid.
  EXPECT_EQ(call("diff_commits", {{"repoPath", repo_path}, {"fromCommit", root}, {"toCommit", c2}}).error(),
            "invalid args `includeContent` for command `diff_commits`: command diff_commits missing required key "
            "includeContent");
  // Searching backwards from position 0 makes this a prefix check, so the wording after the
  // rejected value may vary. A negative limit is an argument error and is not read as no limit.
  EXPECT_EQ(call("list_missing_commits", {{"repoPath", repo_path}, {"toCommit", "main"}, {"limit", -1}}).error()
                .rfind("invalid args `limit` for command `list_missing_commits`: invalid value: integer `-1`", 0),
            0u);
}

}  // namespace
