#include "git/gitignore.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <utility>
#include <vector>

namespace git_workspace {
namespace {

// Checks that every character class is closed and no escape dangles; returns the fault, if any.
std::string syntax_fault(std::string_view glob) {
  for (size_t i = 0; i < glob.size(); ++i) {
    if (glob[i] == '\\') {
      if (i + 1 == glob.size()) return "dangling '\\'";
      ++i;
    } else if (glob[i] == '[') {
      size_t j = i + 1;
      if (j < glob.size() && (glob[j] == '!' || glob[j] == '^')) ++j;
      if (j < glob.size() && glob[j] == ']') ++j;
      while (j < glob.size() && glob[j] != ']') {
        if (glob[j] == '\\') ++j;
        else if (glob[j] == '[' && j + 1 < glob.size() && glob[j + 1] == ':') {
          size_t close = glob.find(":]", j + 2);
          if (close == std::string_view::npos) return "unclosed character class; missing ']'";
          j = close + 1;
        }
        ++j;
      }
      if (j >= glob.size()) return "unclosed character class; missing ']'";
      i = j;
    }
  }
  return {};
}

bool class_matches(std::string_view name, unsigned char c) {
  if (name == "alnum") return std::isalnum(c);
  if (name == "alpha") return std::isalpha(c);
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return std::iscntrl(c);
  if (name == "digit") return std::isdigit(c);
  if (name == "graph") return std::isgraph(c);
  if (name == "lower") return std::islower(c);
  if (name == "print") return std::isprint(c);
  if (name == "punct") return std::ispunct(c);
  if (name == "space") return std::isspace(c);
  if (name == "upper") return std::isupper(c);
  if (name == "xdigit") return std::isxdigit(c);
  return false;
}

// Matches one bracket expression starting at glob[pi] == '['; on return pi is past the ']' (past
// the end of glob when the expression is not closed, which compiling refuses).
bool bracket_matches(std::string_view glob, size_t& pi, unsigned char c) {
  size_t i = pi + 1;
  bool negate = i < glob.size() && (glob[i] == '!' || glob[i] == '^');
  if (negate) ++i;
  bool matched = false;
  bool first = true;
  while (i < glob.size() && (glob[i] != ']' || first)) {
    first = false;
    unsigned char lo;
    if (glob[i] == '[' && i + 1 < glob.size() && glob[i + 1] == ':') {
      size_t close = glob.find(":]", i + 2);
      if (close == std::string_view::npos) {
        pi = glob.size() + 1;
        return false;
      }
      matched = matched || class_matches(glob.substr(i + 2, close - i - 2), c);
      i = close + 2;
      continue;
    }
    if (glob[i] == '\\' && i + 1 < glob.size()) ++i;
    lo = static_cast<unsigned char>(glob[i]);
    ++i;
    if (i + 1 < glob.size() && glob[i] == '-' && glob[i + 1] != ']') {
      ++i;
      if (glob[i] == '\\' && i + 1 < glob.size()) ++i;
      unsigned char hi = static_cast<unsigned char>(glob[i]);
      ++i;
      matched = matched || (c >= lo && c <= hi);
    } else {
      matched = matched || c == lo;
    }
  }
  pi = i + 1;  // past ']'
  return matched != negate;
}

// The glob as a small automaton over its positions, run over the text one character at a time
// with the set of positions reachable so far. Backtracking over runs of "*" and "**" would retry
// the same positions again and again (exponential in the number of runs); the set makes a match
// cost O(|glob| x |text|) steps and O(|glob|) memory, with no recursion.
class GlobAutomaton {
 public:
  GlobAutomaton(std::string_view glob, bool pathname) : glob_(glob), pathname_(pathname), steps_(glob.size() + 1) {
    for (size_t pi = 0; pi < glob.size();) pi = read_step(pi);
  }

  bool matches(std::string_view text) {
    std::vector<char> matched;
    match_prefixes(text, matched);
    return matched.back();
  }

  // Sets matched to text.size() + 1 flags: matched[n] tells whether the glob matches the first n
  // bytes of text. One run gives the answer for a path and for every parent directory of it.
  void match_prefixes(std::string_view text, std::vector<char>& matched) {
    matched.assign(text.size() + 1, 0);
    const size_t n = glob_.size() + 1;
    // The four position sets in one allocation: reachable now and next, and inside a directory
    // that "**/" spans now and next.
    std::vector<char> sets(4 * n);
    char *now = sets.data(), *next = now + n, *now_in_dir = next + n, *next_in_dir = now_in_dir + n;
    bool anything_left = add(now, 0);
    for (size_t ti = 0;; ++ti) {
      if (anything_left) {  // "**" at the end was reached: every longer prefix matches too
        std::fill(matched.begin() + static_cast<std::ptrdiff_t>(ti), matched.end(), 1);
        return;
      }
      matched[ti] = now[glob_.size()];
      if (ti == text.size()) return;
      const unsigned char c = static_cast<unsigned char>(text[ti]);
      std::fill(next, next + n, 0);
      std::fill(next_in_dir, next_in_dir + n, 0);
      bool any = false;
      for (size_t pi = 0; pi < glob_.size(); ++pi) {
        const Step& step = steps_[pi];
        if (now_in_dir[pi]) {  // inside a directory that "**/" spans: up to and including its "/"
          if (c == '/') anything_left |= add(next, pi);
          else next_in_dir[pi] = 1;
          any = true;
        }
        if (!now[pi]) continue;
        switch (step.kind) {
          case Step::literal:
            if (c == step.byte) anything_left |= add(next, step.next);
            break;
          case Step::any_one:
            if (!(pathname_ && c == '/')) anything_left |= add(next, step.next);
            break;
          case Step::bracket: {
            size_t end = pi;
            if (!(pathname_ && c == '/') && bracket_matches(glob_, end, c)) anything_left |= add(next, step.next);
            break;
          }
          case Step::star:
            if (!(pathname_ && c == '/')) anything_left |= add(next, pi);
            break;
          case Step::directories:
            if (c == '/') anything_left |= add(next, pi);
            else next_in_dir[pi] = 1;
            break;
          case Step::rest:
          case Step::dead:
            break;
        }
        any = true;
      }
      std::swap(now, next);
      std::swap(now_in_dir, next_in_dir);
      if (!any) return;  // nothing is reachable: no longer prefix matches
    }
  }

 private:
  struct Step {
    enum Kind { literal, any_one, bracket, star, directories, rest, dead } kind = dead;
    unsigned char byte = 0;
    size_t next = 0;  // the position after this step (after the run of stars for a star)
  };

  // Reads the step at pi and returns the position after it.
  size_t read_step(size_t pi) {
    Step& step = steps_[pi];
    const char c = glob_[pi];
    if (c == '*') {
      size_t end = pi;
      while (end < glob_.size() && glob_[end] == '*') ++end;
      const bool after_slash = pi == 0 || glob_[pi - 1] == '/';
      if (pathname_ && end - pi >= 2 && after_slash && end == glob_.size()) {
        step.kind = Step::rest;  // "**" at the end spans everything left
      } else if (pathname_ && end - pi >= 2 && after_slash && glob_[end] == '/') {
        step.kind = Step::directories;  // "**/" spans zero or more whole directories
        end = end + 1;
      } else {
        step.kind = Step::star;  // any run of characters (not "/" under pathname semantics)
      }
      step.next = end;
      for (size_t k = pi + 1; k < end; ++k) steps_[k].kind = Step::dead;
      return end;
    }
    if (c == '?') {
      step.kind = Step::any_one;
      step.next = pi + 1;
    } else if (c == '[') {
      size_t end = pi;
      bracket_matches(glob_, end, 0);
      step.kind = end <= glob_.size() ? Step::bracket : Step::dead;
      step.next = std::min(end, glob_.size());
    } else {
      size_t at = c == '\\' && pi + 1 < glob_.size() ? pi + 1 : pi;
      step.kind = Step::literal;
      step.byte = static_cast<unsigned char>(glob_[at]);
      step.next = at + 1;
    }
    for (size_t k = pi + 1; k < step.next; ++k) steps_[k].kind = Step::dead;
    return std::max(step.next, pi + 1);
  }

  // Adds position pi and every position a run of stars or "**/" can skip to without consuming a
  // character. True when "**" at the end was reached: the rest of the text matches whatever it is.
  bool add(char* set, size_t pi) {
    bool everything = false;
    while (true) {
      if (set[pi]) return everything;
      set[pi] = 1;
      if (pi == glob_.size()) return everything;
      const Step& step = steps_[pi];
      if (step.kind == Step::rest) return true;
      if (step.kind != Step::star && step.kind != Step::directories) return everything;
      pi = step.next;
    }
  }

  std::string_view glob_;
  bool pathname_;
  std::vector<Step> steps_;
};

// Removes trailing blanks unless escaped with a backslash, as git reads ignore lines.
std::string_view strip_trailing_blanks(std::string_view line) {
  size_t end = line.size();
  while (end > 0 && line[end - 1] == ' ') {
    size_t backslashes = 0;
    for (size_t k = end - 1; k > 0 && line[k - 1] == '\\'; --k) ++backslashes;
    if (backslashes % 2 == 1) break;
    --end;
  }
  return line.substr(0, end);
}

}  // namespace

bool wildmatch(std::string_view glob, std::string_view text, bool pathname) {
  return GlobAutomaton(glob, pathname).matches(text);
}

Result<GitignoreMatcher> GitignoreMatcher::compile(const std::vector<std::string>& lines) {
  GitignoreMatcher matcher;
  for (const std::string& raw : lines) {
    std::string_view line = strip_trailing_blanks(raw);
    if (line.empty() || line.front() == '#') continue;
    Pattern p;
    if (line.front() == '!') {
      p.negated = true;
      line.remove_prefix(1);
    } else if (line.starts_with("\\!") || line.starts_with("\\#")) {
      line.remove_prefix(1);
    }
    if (!line.empty() && line.back() == '/') {
      // One trailing slash makes the line directory-only, as git reads it; a second one stays part
      // of the glob (which then matches no path).
      p.directory_only = true;
      line.remove_suffix(1);
    }
    p.anchored = line.find('/') != std::string_view::npos;
    if (!line.empty() && line.front() == '/') line.remove_prefix(1);
    if (line.empty()) continue;
    if (std::string fault = syntax_fault(line); !fault.empty()) return fail(fault);
    p.glob = std::string(line);
    matcher.patterns_.push_back(std::move(p));
  }
  return matcher;
}

GitignoreMatcher::Match GitignoreMatcher::matched(std::string_view path, bool is_dir) const {
  while (path.starts_with("./")) path.remove_prefix(2);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  std::string_view basename = slash == std::string_view::npos ? path : path.substr(slash + 1);
  for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
    if (it->directory_only && !is_dir) continue;
    bool hit = it->anchored ? wildmatch(it->glob, path, true) : wildmatch(it->glob, basename, true);
    if (hit) return it->negated ? Match::whitelist : Match::ignore;
  }
  return Match::none;
}

GitignoreMatcher::Match GitignoreMatcher::matched_path_or_any_parents(std::string_view path, bool is_dir) const {
  while (path.starts_with("./")) path.remove_prefix(2);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // The levels asked about, nearest first: the path, then each parent directory, as the length of
  // the path's prefix that names it (without trailing slashes).
  std::vector<size_t> levels = {path.size()};
  for (size_t i = path.size(); i-- > 0;) {
    if (path[i] != '/') continue;
    size_t end = i;
    while (end > 0 && path[end - 1] == '/') --end;
    levels.push_back(end);
    i = end;  // a run of slashes stands for one parent
  }
  // A pattern with a slash is matched against whole prefixes: one run over the path answers every
  // level at once, so a deep path costs one pass per pattern rather than one per level.
  std::vector<std::vector<char>> prefix_hits(patterns_.size());
  for (size_t k = 0; k < patterns_.size(); ++k)
    if (patterns_[k].anchored) GlobAutomaton(patterns_[k].glob, true).match_prefixes(path, prefix_hits[k]);
  for (size_t l = 0; l < levels.size(); ++l) {
    const size_t end = levels[l];
    const bool level_is_dir = l == 0 ? is_dir : true;
    const std::string_view prefix = path.substr(0, end);
    const size_t slash = prefix.rfind('/');
    const std::string_view basename = slash == std::string_view::npos ? prefix : prefix.substr(slash + 1);
    for (size_t k = patterns_.size(); k-- > 0;) {
      const Pattern& p = patterns_[k];
      if (p.directory_only && !level_is_dir) continue;
      const bool hit = p.anchored ? prefix_hits[k][end] != 0 : wildmatch(p.glob, basename, true);
      if (hit) return p.negated ? Match::whitelist : Match::ignore;
    }
  }
  return Match::none;
}

}  // namespace git_workspace
