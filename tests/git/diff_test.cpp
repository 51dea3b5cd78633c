/*
 * Checks the readers of git's diff output on literal strings, then runs the same module against
 * real repositories. The parser tests need no git: they feed in hand-written listings and patches
 * and pin how odd, short or malformed records come out. The DiffTest cases share one repository
 * with two commits, built once before the first of them, and only read it, so their order does not
 * matter. Tests that need special git settings or file names build a repository of their own.
 * Results are compared field by field with values that follow from the files written, so a change
 * to the setup moves the expected counts, hunks and error texts too.
 */
#include "git/diff.h"

#include <gtest/gtest.h>

#include <memory>

#include "git/git_runner.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace {

using namespace git_workspace;
using test_support::GitRepo;
using test_support::TempDir;

// Long enough that changing or adding one line keeps most of the content, so git still pairs the
// old and new file as a rename rather than a deletion and an addition.
const std::string kTenLines = "l1\nl2\nl3\nl4\nl5\nl6\nl7\nl8\nl9\nl10\n";

// One repository shared by the suite: a root commit and a second commit with renames (plain and
// inside a folder), a modification, a deletion, an addition, a binary change and CRLF lines.
struct DiffTest : ::testing::Test {
  static inline std::unique_ptr<TempDir> dir;
  static inline std::unique_ptr<GitRepo> repo;
  static inline std::string c1, c2;

  // Runs once for the whole suite and leaves main checked out at c2. FilesAtCommit depends on that
  // state: git's error there mentions a file that is on disk but absent from c1.
  static void SetUpTestSuite() {
    dir = std::make_unique<TempDir>();
    repo = std::make_unique<GitRepo>(*dir / "repo");
    repo->write("top.txt", kTenLines);
    repo->write("dir/old.txt", kTenLines + "tail\n");
    repo->write("gone.txt", "bye\n");
    repo->write("edit.txt", "a\nb\nc\n");
    repo->write("crlf.txt", "one\r\ntwo\r\n");
    // The explicit length is needed because the literal starts with a NUL, where a plain C string
    // would end. That NUL is also what makes git treat the file as binary.
    repo->write("bin.dat", std::string("\0\1\2\3", 4));
    c1 = repo->commit_all("first");
    // The move comes first and the write then replaces the moved file: ten of its eleven lines are
    // unchanged, so the commit holds a rename with one added line.
    repo->git({"mv", "top.txt", "renamed_top.txt"});
    repo->write("renamed_top.txt", kTenLines + "l11\n");
    repo->git({"mv", "dir/old.txt", "dir/new.txt"});
    repo->write("dir/new.txt", kTenLines + "changed\n");
    repo->remove("gone.txt");
    repo->write("edit.txt", "a\nB\nc\nd\n");
    repo->write("crlf.txt", "one\r\nTWO\r\n");
    repo->write("bin.dat", std::string("\0\1\2\4\5", 5));
    repo->write("added.txt", "new\n");
    c2 = repo->commit_all("second");
  }
  static void TearDownTestSuite() {
    // The repository lives inside the temporary folder, so it is released before the folder.
    repo.reset();
    dir.reset();
  }
};

// Looks an entry up by its current path only; a renamed file is not found under its old one. The
// pointer leads into r.files, so r must outlive it, and it is null when no entry matches.
const FileDiff* find(const DiffResult& r, const std::string& path) {
  for (const auto& f : r.files)
    if (f.path == path) return &f;
  return nullptr;
}

TEST(DiffParsers, NumstatAndNameStatus) {
  // Four keys remain from eight lines: the blank ones and the one with two fields are dropped, and
  // a.txt appears twice. A "-" or "x" count reads as 0, "+2" as 2, and the carriage return does
  // not become part of bin.dat's name.
  auto table = parse_numstat("3\t1\ta.txt\n-\t-\tbin.dat\r\n\n  \n5\tonly-two\n+2\tx\tb.txt\n1\t1\ta.txt\n"
                             "9\t9\tdir/{a => b}/f\n");
  EXPECT_EQ(table.size(), 4u);
  EXPECT_EQ(table.at("a.txt"), std::make_pair(uint64_t{1}, uint64_t{1}));  // the later line wins
  EXPECT_EQ(table.at("bin.dat"), std::make_pair(uint64_t{0}, uint64_t{0}));
  EXPECT_EQ(table.at("b.txt"), std::make_pair(uint64_t{2}, uint64_t{0}));
  EXPECT_TRUE(table.contains("dir/{a => b}/f"));  // keys stay verbatim

  // A rename gives one entry under the new name with the old one beside it. A copy is reported as
  // its source, modified, and the copy's own name is dropped; a type change (T) also counts as
  // modified.
  auto entries = parse_name_status("M\ta\nA\tb\nD\tc\nR087\told\tnew\nC75\tsrc\tcopy\nT\tlink\n\n");
  std::vector<NameStatusEntry> expected = {
      {"a", {}, FileStatus::Modified}, {"b", {}, FileStatus::Added},       {"c", {}, FileStatus::Deleted},
      {"new", "old", FileStatus::Renamed}, {"src", {}, FileStatus::Modified}, {"link", {}, FileStatus::Modified},
  };
  EXPECT_EQ(entries, expected);
}

// The -z forms: paths raw (tabs included), renames and copies with two path fields, a record cut
// short dropped.
TEST(DiffParsers, NulSeparatedForms) {
  using namespace std::string_literals;
  // The s suffix keeps the embedded NULs, which would otherwise end the string. The closing "A"
  // has no path after it and yields no entry.
  auto entries = parse_name_status_z("M\0a\tb\0R087\0old\0new\0C75\0src\0copy\0D\0\xC3\xBC\0A\0"s);
  std::vector<NameStatusEntry> expected = {
      {"a\tb", {}, FileStatus::Modified},
      {"new", "old", FileStatus::Renamed},
      {"src", {}, FileStatus::Modified},
      {"\xC3\xBC", {}, FileStatus::Deleted},
  };
  EXPECT_EQ(entries, expected);

  // The literal is split after some NULs because "\0" followed by a digit would read as one octal
  // escape. An empty path field announces a rename, whose old and new names are the next two
  // fields: "2 0" is stored under "new". "1 1" lacks a path field and "5 5" lacks its new name, so
  // both are dropped.
  auto table = parse_numstat_z("3\t1\ta\tb\0-\t-\tbin\0" "2\t0\t\0old\0new\0" "1\t1\0" "5\t5\t\0cut"s);
  EXPECT_EQ(table.size(), 3u);
  EXPECT_EQ(table.at("a\tb"), std::make_pair(uint64_t{3}, uint64_t{1}));
  EXPECT_EQ(table.at("bin"), std::make_pair(uint64_t{0}, uint64_t{0}));
  EXPECT_EQ(table.at("new"), std::make_pair(uint64_t{2}, uint64_t{0}));
}

TEST(DiffParsers, RenameNotation) {
  const std::pair<const char*, const char*> cases[] = {
      {"a.txt", "a.txt"},
      {"old.txt => new.txt", "new.txt"},
      {"x/f.txt => f.txt", "f.txt"},
      {"dir/{old.txt => new.txt}", "dir/new.txt"},
      {"src/{a => b}/file.c", "src/b/file.c"},
      {"src/{ => sub}/file.c", "src/sub/file.c"},
      {"src/{sub => }/file.c", "src/file.c"},
      {"{x => }/f.txt", "f.txt"},
      {"{ => y}/f.txt", "y/f.txt"},
  };
  // Only the text right of the arrow is kept between the braces. When that side is empty, one
  // slash goes as well: "src/{sub => }/file.c" gives "src/file.c", not "src//file.c".
  for (auto [key, expected] : cases) EXPECT_EQ(rename_notation_new_path(key), expected) << key;
}

TEST(DiffParsers, RangesAndHunks) {
  // A range without a count means one line, as in git's hunk headers. An unreadable count also
  // falls back to 1, an unreadable start to 0, and a third field is ignored.
  EXPECT_EQ(parse_range("5"), std::make_pair(uint64_t{5}, uint64_t{1}));
  EXPECT_EQ(parse_range("0,0"), std::make_pair(uint64_t{0}, uint64_t{0}));
  EXPECT_EQ(parse_range("+7,x,9"), std::make_pair(uint64_t{7}, uint64_t{1}));
  EXPECT_EQ(parse_range("y"), std::make_pair(uint64_t{0}, uint64_t{1}));

  std::string patch =
      "diff --git a/f b/f\r\n--- a/f\r\n+++ b/f\r\n"
      "@@ -5 +7 @@\r\n ctx\r\n-old\r\n+new\r\n"
      "@@ -0,0 +1,3 @@ int main() {\n+a\n\\ No newline at end of file\n"
      "@@\nlost\n"
      "@@ -2,2 +2,2 @@\n x";  // last line without a line end
  // The bare "@@" opens no hunk, and "lost" after it is not added to the hunk before. Text after
  // the closing "@@" is dropped, line counts come from the header even where the body is shorter,
  // and each content line ends in a plain line feed, the unfinished last one included.
  auto hunks = parse_hunks(patch);
  ASSERT_EQ(hunks.size(), 3u);
  EXPECT_EQ(hunks[0], (DiffHunk{5, 1, 7, 1, " ctx\n-old\n+new\n"}));
  EXPECT_EQ(hunks[1], (DiffHunk{0, 0, 1, 3, "+a\n\\ No newline at end of file\n"}));
  EXPECT_EQ(hunks[2], (DiffHunk{2, 2, 2, 2, " x\n"}));
  EXPECT_TRUE(parse_hunks("no headers here\n").empty());
}

TEST_F(DiffTest, WholeDiffWithContent) {
  auto r = diff_commits(repo->path(), c1, c2, true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->from_node, c1);
  EXPECT_EQ(r->to_node, c2);
  struct Expect {
    std::string path;
    FileStatus status;
    std::optional<std::string> old_path;
    uint64_t additions, deletions;
    bool binary;
  };
  const Expect expected[] = {
      {"added.txt", FileStatus::Added, {}, 1, 0, false},
      {"bin.dat", FileStatus::Modified, {}, 0, 0, true},
      {"crlf.txt", FileStatus::Modified, {}, 1, 1, false},
      {"dir/new.txt", FileStatus::Renamed, "dir/old.txt", 1, 1, false},  // a rename's counts: under its new path
      {"edit.txt", FileStatus::Modified, {}, 2, 1, false},
      {"gone.txt", FileStatus::Deleted, {}, 0, 1, false},
      {"renamed_top.txt", FileStatus::Renamed, "top.txt", 1, 0, false},
  };
  // Entries are compared by position, so the path order of the result is checked too.
  ASSERT_EQ(r->files.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    const auto& f = r->files[i];
    const auto& e = expected[i];
    SCOPED_TRACE(e.path);
    EXPECT_EQ(f.path, e.path);
    EXPECT_EQ(f.status, e.status);
    EXPECT_EQ(f.old_path, e.old_path);
    EXPECT_EQ(f.additions, e.additions);
    EXPECT_EQ(f.deletions, e.deletions);
    EXPECT_EQ(f.is_binary, e.binary);
    // In a whole diff a binary file has no hunk list at all, while the single-file call answers an
    // empty one.
    EXPECT_EQ(f.hunks.has_value(), !e.binary);
    EXPECT_FALSE(f.size);
    EXPECT_EQ(f.truncated, false);
  }
  // One added, five modified, one deleted: the two renames count as modified beside bin.dat,
  // crlf.txt and edit.txt. Additions are 1+0+1+1+2+0+1 = 6, deletions 0+0+1+1+1+1+0 = 4.
  EXPECT_EQ(r->stats, (DiffStats{1, 5, 1, 6, 4}));
  // CRLF patches read as LF; the renamed file's patch is restricted to its new path (all added).
  EXPECT_EQ(find(*r, "crlf.txt")->hunks->at(0).content, " one\n-two\n+TWO\n");
  // The patch is taken without rename detection, so this entry's hunk shows all 11 lines as new
  // although its additions count is 1.
  const auto& renamed_hunks = *find(*r, "renamed_top.txt")->hunks;
  ASSERT_EQ(renamed_hunks.size(), 1u);
  EXPECT_EQ(renamed_hunks[0].old_start, 0u);
  EXPECT_EQ(renamed_hunks[0].new_lines, 11u);
}

TEST_F(DiffTest, WholeDiffWithoutContentAndEqualSides) {
  auto r = diff_commits(repo->path(), c1, c2, false);
  ASSERT_TRUE(r) << r.error();
  for (const auto& f : r->files) {
    EXPECT_FALSE(f.hunks) << f.path;
    // Holds for bin.dat too: without content, no entry is marked binary.
    EXPECT_FALSE(f.is_binary) << f.path;
  }
  // c2 and main name the same commit. The answer is then an empty diff with zero totals, and the
  // relationship reads Unrelated with no common ancestor even though both sides are equal.
  auto same = diff_commits(repo->path(), c2, "main", true);
  ASSERT_TRUE(same) << same.error();
  EXPECT_TRUE(same->files.empty());
  EXPECT_EQ(same->stats, DiffStats{});
  EXPECT_FALSE(same->common_ancestor);
  EXPECT_EQ(same->relationship, DiffRelationship::Unrelated);
}

TEST_F(DiffTest, SingleFile) {
  // Asked by its old path, the rename entry is found and git is asked about the old path alone.
  auto old = diff_file_between_commits(repo->path(), c1, c2, "top.txt");
  ASSERT_TRUE(old) << old.error();
  EXPECT_EQ(old->path, "renamed_top.txt");
  EXPECT_EQ(old->old_path, "top.txt");
  EXPECT_EQ(old->status, FileStatus::Renamed);
  // Seen from the old path alone the file just disappears: its ten lines are deletions and the
  // hunk's new side is empty, unlike the 1 and 0 the whole diff gives for this rename.
  EXPECT_EQ(old->additions, 0u);
  EXPECT_EQ(old->deletions, 10u);
  ASSERT_EQ(old->hunks->size(), 1u);
  EXPECT_EQ(old->hunks->at(0).new_lines, 0u);

  auto edit = diff_file_between_commits(repo->path(), c1, c2, "edit.txt");
  ASSERT_TRUE(edit) << edit.error();
  EXPECT_EQ(edit->additions, 2u);
  EXPECT_EQ(edit->hunks->at(0).content, " a\n-b\n+B\n c\n+d\n");

  auto bin = diff_file_between_commits(repo->path(), c1, c2, "bin.dat");
  ASSERT_TRUE(bin) << bin.error();
  EXPECT_TRUE(bin->is_binary);
  ASSERT_TRUE(bin->hunks);
  EXPECT_TRUE(bin->hunks->empty());
  // Pins the JSON form: an empty hunk list is written as [] and an unset size as null.
  EXPECT_EQ(common::to_compact(to_json(*bin)).find(R"("hunks":[],"is_binary":true,"size":null,"truncated":false)") !=
                std::string::npos,
            true);

  EXPECT_EQ(diff_file_between_commits(repo->path(), c1, c2, "nope.txt").error(), "File not found in diff: nope.txt");
}

TEST_F(DiffTest, FailuresAndOptionLikeRevisions) {
  auto bad = diff_commits(repo->path(), c1, "nope", true);
  ASSERT_FALSE(bad);
  // The quoted arguments show that the name listing is the command that failed, before any patch
  // was asked for. Only the start is compared, which leaves git's own wording after "fatal: "
  // open.
  EXPECT_TRUE(bad.error().starts_with(R"(git ["diff", "--name-status", "-z", "--end-of-options", ")" + c1 +
                                      R"(", "nope"] failed: fatal: )"))
      << bad.error();
  // Both values would be options to git diff, and --output would make it write a file. They are
  // refused by the module's own message, whether given as the first or second revision or to the
  // listing and show calls.
  for (auto* rev : {"--output=/tmp/x", "-p"}) {
    EXPECT_EQ(diff_commits(repo->path(), rev, c2, false).error(),
              "Invalid revision `" + std::string(rev) + "`: a revision must not begin with \"-\"");
    EXPECT_FALSE(diff_file_between_commits(repo->path(), c1, rev, "edit.txt"));
    EXPECT_FALSE(list_files_at_commit(repo->path(), rev));
    EXPECT_FALSE(show_file_at_commit(repo->path(), rev, "edit.txt"));
  }
}

// The listing and the counts succeed but the patch itself fails (here a text conversion that
// fails): the comparison answers git's error rather than files that look unchanged.
TEST(DiffFailures, AFailedPatchFailsTheComparison) {
  TempDir dir;
  GitRepo repo(dir / "repo");
  repo.write("a.txt", "one\n");
  // Sends the .txt files through a diff driver whose text conversion, set below, is the command
  // false, which exits with a failure.
  repo.write(".gitattributes", "*.txt diff=broken\n");
  const std::string first = repo.commit_all("first");
  repo.write("a.txt", "two\n");
  const std::string second = repo.commit_all("second");
  repo.git({"config", "diff.broken.textconv", "false"});

  // Succeeds because no patch is requested, which shows that the failure further down comes from
  // the patch step alone.
  auto without_content = diff_commits(repo.path(), first, second, false);
  ASSERT_TRUE(without_content) << without_content.error();
  auto with_content = diff_commits(repo.path(), first, second, true);
  ASSERT_FALSE(with_content);
  EXPECT_TRUE(with_content.error().starts_with(R"(git ["diff", "--no-renames", "--end-of-options", ")"))
      << with_content.error();
  EXPECT_NE(with_content.error().find("unable to read files to diff"), std::string::npos) << with_content.error();
}

TEST_F(DiffTest, FilesAtCommit) {
  auto files = list_files_at_commit(repo->path(), c1);
  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ(*files, (std::vector<std::string>{"bin.dat", "crlf.txt", "dir/old.txt", "edit.txt", "gone.txt", "top.txt"}));

  // File contents come back byte for byte: CRLF stays here, whereas hunks of the same file read as
  // LF.
  EXPECT_EQ(show_file_at_commit(repo->path(), c2, "crlf.txt").value(), "one\r\nTWO\r\n");
  EXPECT_EQ(show_file_at_commit(repo->path(), c1, "bin.dat").value(), std::string("\0\1\2\3", 4));
  auto missing = show_file_at_commit(repo->path(), c1, "added.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), R"(git ["show", "--end-of-options", ")" + c1 +
                                 R"(:added.txt"] failed: fatal: path 'added.txt' exists on disk, but not in ')" + c1 +
                                 "'");
}

// Every command answers the names git stores: names outside ASCII, with a tab or a line break
// (which git's plain output quotes), and names that are glob patterns or pathspec magic (which a
// pathspec would widen to other files).
TEST(DiffNames, EveryCommandAnswersTheRealName) {
  TempDir dir;
  GitRepo repo(dir / "repo");
  // As pathspecs, "*" and ":(glob)**" would match other files as well, and "[a-z]*" would match
  // names such as plain.txt.
  const std::vector<std::string> names = {"\xC3\xBCn\xC3\xAF.txt", "tab\there.txt", "line\nbreak.txt", "*",
                                          "[a-z]*", ":(glob)**", "plain.txt"};
  for (const auto& name : names) repo.write(name, "base\n");
  repo.write("\xC3\xA4/alt.txt", kTenLines);
  std::string c1 = repo.commit_all("first");
  // Each file gets a line with its own index, so a hunk taken from the wrong file, or from
  // several, cannot equal the expected one.
  for (size_t i = 0; i < names.size(); ++i) repo.write(names[i], "base\nline " + std::to_string(i) + "\n");
  repo.git({"mv", "\xC3\xA4/alt.txt", "\xC3\xA4/neu.txt"});
  repo.write("\xC3\xA4/neu.txt", kTenLines + "l11\n");
  std::string c2 = repo.commit_all("second");

  auto whole = diff_commits(repo.path(), c1, c2, true);
  ASSERT_TRUE(whole) << whole.error();
  // Seven edited names plus one entry for the rename; an unpaired rename would add a ninth.
  ASSERT_EQ(whole->files.size(), names.size() + 1);
  const FileDiff* renamed = find(*whole, "\xC3\xA4/neu.txt");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->old_path, "\xC3\xA4/alt.txt");
  EXPECT_EQ(renamed->additions, 1u);

  auto files = list_files_at_commit(repo.path(), c2);
  ASSERT_TRUE(files) << files.error();
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const std::string own_hunk = " base\n+line " + std::to_string(i) + "\n";
    const FileDiff* listed = find(*whole, names[i]);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->status, FileStatus::Modified);
    EXPECT_EQ(listed->additions, 1u);
    ASSERT_TRUE(listed->hunks);
    ASSERT_EQ(listed->hunks->size(), 1u);
    EXPECT_EQ(listed->hunks->at(0).content, own_hunk);

    auto single = diff_file_between_commits(repo.path(), c1, c2, names[i]);
    ASSERT_TRUE(single) << single.error();
    EXPECT_EQ(single->additions, 1u);
    ASSERT_EQ(single->hunks->size(), 1u);
    EXPECT_EQ(single->hunks->at(0).content, own_hunk);

    EXPECT_NE(std::find(files->begin(), files->end(), names[i]), files->end());
    EXPECT_EQ(show_file_at_commit(repo.path(), c2, names[i]).value_or("<failed>"),
              "base\nline " + std::to_string(i) + "\n");
  }
}

}  // namespace
