// A gitignore-style pattern set: the lines of one ignore file, matched the way git matches them
// (wildmatch with "**", character classes, escapes; directory-only lines; lines with a slash
// anchored at the root, lines without one matching a name at any depth). Case-sensitive, byte-wise.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace git_workspace {

class GitignoreMatcher {
 public:
  enum class Match { none, ignore, whitelist };

  // Compiles the lines in order. A line git's syntax rejects (an unclosed character class, a
  // trailing lone backslash) fails with a description of the fault.
  static Result<GitignoreMatcher> compile(const std::vector<std::string>& lines);

  // The decision for one path relative to the root ("a/b/c"): the last line that matches wins.
  Match matched(std::string_view relative_path, bool is_dir) const;

  // The path itself first, then its parent directories from the nearest upward; the first of them
  // that some line matches decides.
  Match matched_path_or_any_parents(std::string_view relative_path, bool is_dir) const;

  bool empty() const { return patterns_.empty(); }

 private:
  struct Pattern {
    std::string glob;  // without "!", the leading "/" and the trailing "/"
    bool negated = false;
    bool directory_only = false;
    bool anchored = false;  // contained a slash: matched against the whole path
  };
  std::vector<Pattern> patterns_;
};

// Git's wildmatch: does glob match text? With pathname semantics "*", "?" and classes never match
// "/", and "**" between slashes spans directories.
bool wildmatch(std::string_view glob, std::string_view text, bool pathname);

}  // namespace git_workspace
