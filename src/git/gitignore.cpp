#include "git/gitignore.h"

#include <cctype>
#include <cstring>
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

// Matches one bracket expression starting at glob[pi] == '['; on return pi is past the ']'.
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

// One match of a glob against a text. A failed attempt to match the glob's rest from a point after
// a star is remembered: the stars of "*a*a*a…b" would otherwise try every way to split the text
// among them, which grows exponentially with their number; with the memo each (position after a
// star, text position) pair is tried once, so a match costs at most stars × text × (glob + text).
class Wildmatch {
 public:
  Wildmatch(std::string_view glob, std::string_view text, bool pathname)
      : p_(glob), t_(text), pathname_(pathname), resume_slot_(glob.size() + 1, kNoSlot) {
    // A slot per glob position that a star hands on to.
    size_t slots = 0;
    for (size_t i = 0; i < p_.size(); ++i) {
      if (p_[i] == '\\') {
        ++i;
        continue;
      }
      if (p_[i] != '*') continue;
      size_t end = i;
      while (end < p_.size() && p_[end] == '*') ++end;
      resume_slot_[end] = slots++;
      if (end < p_.size() && p_[end] == '/') resume_slot_[end + 1] = slots++;
      i = end - 1;
    }
    // Without a second star nothing is retried: the memo would only cost memory.
    if (slots >= 2) failed_.assign(slots * (t_.size() + 1), false);
  }

  bool run() { return match_from(0, 0); }

 private:
  static constexpr size_t kNoSlot = static_cast<size_t>(-1);

  // match_from(pi, ti), remembering a failure for the glob positions a star resumes at.
  bool resume(size_t pi, size_t ti) {
    const size_t slot = resume_slot_[pi];
    if (failed_.empty() || slot == kNoSlot) return match_from(pi, ti);
    const size_t key = slot * (t_.size() + 1) + ti;
    if (failed_[key]) return false;
    if (match_from(pi, ti)) return true;
    failed_[key] = true;
    return false;
  }

  bool match_from(size_t pi, size_t ti) {
    while (pi < p_.size()) {
      char c = p_[pi];
      if (c == '*') {
        size_t start = pi;
        while (pi < p_.size() && p_[pi] == '*') ++pi;
        bool double_star = pi - start >= 2;
        if (pathname_ && double_star) {
          bool after_slash = start == 0 || p_[start - 1] == '/';
          if (after_slash && pi == p_.size()) return true;  // "**" at the end spans everything left
          if (after_slash && p_[pi] == '/') {
            // "**/" spans zero or more whole directories.
            if (resume(pi + 1, ti)) return true;
            for (size_t k = ti; k < t_.size(); ++k)
              if (t_[k] == '/' && resume(pi + 1, k + 1)) return true;
            return false;
          }
        }
        // A plain star: any run of characters (not "/" under pathname semantics).
        for (size_t k = ti;; ++k) {
          if (resume(pi, k)) return true;
          if (k == t_.size() || (pathname_ && t_[k] == '/')) return false;
        }
      }
      if (ti == t_.size()) return false;
      unsigned char tc = static_cast<unsigned char>(t_[ti]);
      if (c == '?') {
        if (pathname_ && tc == '/') return false;
        ++pi;
      } else if (c == '[') {
        if (pathname_ && tc == '/') return false;
        if (!bracket_matches(p_, pi, tc)) return false;
      } else {
        if (c == '\\' && pi + 1 < p_.size()) ++pi;
        if (static_cast<unsigned char>(p_[pi]) != tc) return false;
        ++pi;
      }
      ++ti;
    }
    return ti == t_.size();
  }

  std::string_view p_;
  std::string_view t_;
  bool pathname_;
  std::vector<size_t> resume_slot_;  // per glob position: its memo slot, or kNoSlot
  std::vector<bool> failed_;         // per (slot, text position): already tried and failed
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
  return Wildmatch(glob, text, pathname).run();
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
      p.directory_only = true;
      while (!line.empty() && line.back() == '/') line.remove_suffix(1);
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
  Match m = matched(path, is_dir);
  while (m == Match::none) {
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) break;
    path = path.substr(0, slash);
    m = matched(path, true);
  }
  return m;
}

}  // namespace git_workspace
