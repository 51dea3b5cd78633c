// The text a merge leaves in a file that several sources changed: the target's text with every
// change that meets no other change applied, and each place where changes meet (a source's change
// and one of the target's, or the changes of two sources) as one conflict block:
//
//   <<<<<<< HEAD              <<<<<<< HEAD
//   the target's lines        the target's lines
//   =======                   ======= x
//   x's lines                 x's lines
//   >>>>>>> x                 ======= y
//                             y's lines
//                             >>>>>>> y
//
// A block one source meets in has git's own form; in a block that several meet in, each source's
// lines follow a separator that names it, in the order the sides are given. No block ever holds
// another one, and no side is left out of a block it meets in. Changes that touch (one ends on
// the line where the other begins) meet, as in git's merges.
//
// Lines are compared exactly (line ends included). Each side's lines in a block end with a line
// end, so every marker stands on a line of its own. Pure: no git, no files.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace git_workspace {

struct TextMergeSide {
  std::string label;  // follows ">>>>>>> " and "======= "
  std::string text;   // the source's version of the file
  // With a base, the side's changes are those from base to text (a three-way merge, whose changes
  // meet the target's where both changed the same lines; an empty base for a file both added).
  // Without one, text is the target's text with this side's changes already merged in (a merge
  // that went through), and every difference from the target's text is a change of the side's.
  std::optional<std::string> base;
};

struct MergedText {
  std::string text;
  bool has_conflicts = false;  // at least one block
};

MergedText merge_text_sides(std::string_view target, const std::vector<TextMergeSide>& sides);

// The line-by-line difference of two texts as git's diff gives it: each hunk replaces a[a0, a1) by
// b[b0, b1), hunks in order and apart (at least one common line between two). A difference too
// large to work out line by line is one hunk over everything between the common first and last
// lines.
struct LineHunk {
  size_t a0, a1, b0, b1;
  bool operator==(const LineHunk&) const = default;
};
std::vector<LineHunk> diff_lines(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b);

// The lines of text, each with its line end; a last line without one is a line too.
std::vector<std::string_view> text_lines(std::string_view text);

}  // namespace git_workspace
