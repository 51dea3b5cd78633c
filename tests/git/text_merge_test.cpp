/*
 * Merges a target text with one or more changed versions of it and compares the outcome with
 * literals and with git merge-file. Changes that stand apart apply together, those that overlap or
 * touch become one conflict block, and identical ones apply once. The last test checks line
 * splitting and line hunks on their own, without a merge.
 */
#include "git/text_merge.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/git_repo.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace {

using git_workspace::LineHunk;
using git_workspace::merge_text_sides;
using git_workspace::TextMergeSide;

const std::string kBase = "1\n2\n3\n4\n5\n6\n7\n";

// "1\n2\n...": kBase with the given lines (1-based) replaced.
std::string with_lines(std::initializer_list<std::pair<int, std::string>> lines) {
  std::vector<std::string> out{"1\n", "2\n", "3\n", "4\n", "5\n", "6\n", "7\n"};
  for (const auto& [at, text] : lines) out[static_cast<size_t>(at - 1)] = text;
  std::string joined;
  for (const auto& line : out) joined += line;
  return joined;
}

// One source gives the bare ======= that git writes; with several, each side's name follows its
// =======, and the closing marker names the last side. A block covers the lines changed by all
// sides that meet there, so in the touching-lines case x shows "x, 3" and y shows "2, y".
TEST(TextMerge, ChangesApplyAndEachPlaceWhereTheyMeetIsOneBlockWithEverySide) {
  struct Case {
    std::string name;
    std::string target;
    std::vector<TextMergeSide> sides;
    std::string expected;
    bool conflicts;
  };
  const std::string t1 = with_lines({{1, "target\n"}});
  for (const Case& c : std::vector<Case>{
           {"changes apart from each other and from the target's all apply",
            t1,
            {{"x", with_lines({{3, "x\n"}}), kBase}, {"y", with_lines({{1, "target\n"}, {6, "y\n"}}), std::nullopt}},
            with_lines({{1, "target\n"}, {3, "x\n"}, {6, "y\n"}}),
            false},
           {"one source meeting the target: git's own block",
            t1,
            {{"x", with_lines({{1, "x\n"}}), kBase}},
            "<<<<<<< HEAD\ntarget\n=======\nx\n>>>>>>> x\n2\n3\n4\n5\n6\n7\n",
            true},
           {"three sources and the target on one line: one block, every side in order",
            t1,
            {{"x", with_lines({{1, "x\n"}}), kBase},
             {"y", with_lines({{1, "y\n"}}), kBase},
             {"z", with_lines({{1, "z\n"}}), kBase}},
            "<<<<<<< HEAD\ntarget\n======= x\nx\n======= y\ny\n======= z\nz\n>>>>>>> z\n2\n3\n4\n5\n6\n7\n",
            true},
           {"two sources changing the same line the target kept",
            kBase,
            {{"left", with_lines({{4, "left\n"}}), std::nullopt}, {"right", with_lines({{4, "right\n"}}), std::nullopt}},
            "1\n2\n3\n<<<<<<< HEAD\n4\n======= left\nleft\n======= right\nright\n>>>>>>> right\n5\n6\n7\n",
            true},
           {"changes on touching lines meet, as in git's merges",
            kBase,
            {{"x", with_lines({{2, "x\n"}}), std::nullopt}, {"y", with_lines({{3, "y\n"}}), std::nullopt}},
            "1\n<<<<<<< HEAD\n2\n3\n======= x\nx\n3\n======= y\n2\ny\n>>>>>>> y\n4\n5\n6\n7\n",
            true},
           {"the same change from two sources applies once",
            kBase,
            {{"x", with_lines({{5, "same\n"}}), std::nullopt}, {"y", with_lines({{5, "same\n"}}), kBase}},
            with_lines({{5, "same\n"}}),
            false},
           {"a source making the target's own change adds nothing",
            t1,
            {{"x", with_lines({{1, "target\n"}, {7, "x\n"}}), kBase}},
            with_lines({{1, "target\n"}, {7, "x\n"}}),
            false},
           {"a clean change that meets another source's conflict shows in that block",
            t1,
            {{"x", with_lines({{1, "x\n"}}), kBase}, {"y", with_lines({{1, "target\n"}, {2, "y\n"}}), std::nullopt}},
            "<<<<<<< HEAD\ntarget\n2\n======= x\nx\n2\n======= y\ntarget\ny\n>>>>>>> y\n3\n4\n5\n6\n7\n",
            true},
           {"a file both added: the whole of each side",
            "",
            {{"x", "a\nb\n", ""}, {"y", "c\n", std::nullopt}},
            "<<<<<<< HEAD\n======= x\na\nb\n======= y\nc\n>>>>>>> y\n",
            true},
           {"a last line without a line end still leaves each marker on its own line",
            "keep\nend",
            {{"x", "keep\nx-end", "keep\nbase-end"}},
            "keep\n<<<<<<< HEAD\nend\n=======\nx-end\n>>>>>>> x\n",
            true},
       }) {
    SCOPED_TRACE(c.name);
    const auto merged = merge_text_sides(c.target, c.sides);
    EXPECT_EQ(merged.text, c.expected);
    EXPECT_EQ(merged.has_conflicts, c.conflicts);
  }
}

// With one source measured from a base, the result is git's own three-way merge of the file.
TEST(TextMerge, OneSourceMergesAsGitMergeFileDoes) {
  test_support::TempDir dir;
  // The stream is a temporary that closes at the end of its statement, so the text is written out
  // before git reads it. Binary mode keeps line ends as given.
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir / name, std::ios::binary) << text;
    return (dir / name).string();
  };
  struct Case {
    std::string base, target, theirs;
  };
  for (const Case& c : std::vector<Case>{
           {kBase, with_lines({{1, "t\n"}}), with_lines({{1, "s\n"}})},
           {kBase, with_lines({{1, "t\n"}, {6, "t6\n"}}), with_lines({{3, "s3\n"}, {6, "s6\n"}})},
           {kBase, "1\n2\n3\n", kBase + "8\n"},
           {kBase, with_lines({{2, "t\n"}, {3, "t\n"}}), with_lines({{2, "s\n"}})},
           {"a\nb\nc\n", "a\nB\nc\nd\n", "a\nb\nC\n"},
       }) {
    SCOPED_TRACE(c.target + " / " + c.theirs);
    test_support::use_hermetic_git_env();
    // -p prints the merge instead of overwriting ours. The labels follow the file order ours,
    // base, theirs, and HEAD and x must equal the names merge_text_sides puts in its markers.
    auto git = test_support::run_command({"git", "merge-file", "-p", "-L", "HEAD", "-L", "base", "-L", "x",
                                          write("ours", c.target), write("base", c.base), write("theirs", c.theirs)});
    // git merge-file exits with the number of conflicts, so a positive code is an expected result
    // here and not a failure.
    ASSERT_GE(git.exit_code, 0) << git.err;
    EXPECT_EQ(merge_text_sides(c.target, {{"x", c.theirs, c.base}}).text, git.out);
  }
}

TEST(TextMerge, LineDifferences) {
  // The lines are views, so the text behind them must outlive their use; the temporary strings
  // passed in below live until the end of the whole expression.
  auto lines = [](std::string_view text) { return git_workspace::text_lines(text); };
  EXPECT_EQ(lines("a\nb"), (std::vector<std::string_view>{"a\n", "b"}));
  EXPECT_EQ(git_workspace::diff_lines(lines("a\nb\nc\n"), lines("a\nb\nc\n")), std::vector<LineHunk>{});
  // A hunk is start and end in the old lines, then in the new ones, counted from 0 with the end
  // left out: b to x is {1, 2, 1, 2}, d to y and z is {3, 4, 3, 5}.
  EXPECT_EQ(git_workspace::diff_lines(lines("a\nb\nc\nd\n"), lines("a\nx\nc\ny\nz\n")),
            (std::vector<LineHunk>{{1, 2, 1, 2}, {3, 4, 3, 5}}));
  EXPECT_EQ(git_workspace::diff_lines(lines(""), lines("a\n")), (std::vector<LineHunk>{{0, 0, 0, 1}}));
  // Too far apart to work out line by line: one hunk between the common first and last lines.
  std::string many_a = "first\n", many_b = "first\n";
  for (int i = 0; i < 1200; ++i) many_a += "a" + std::to_string(i) + "\n", many_b += "b" + std::to_string(i) + "\n";
  EXPECT_EQ(git_workspace::diff_lines(lines(many_a + "last\n"), lines(many_b + "last\n")),
            (std::vector<LineHunk>{{1, 1201, 1, 1201}}));
}

}  // namespace
