#include "git/gitignore.h"

#include <cctype>
#include <cstring>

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

bool match_from(std::string_view p, size_t pi, std::string_view t, size_t ti, bool pathname) {
  while (pi < p.size()) {
    char c = p[pi];
    if (c == '*') {
      size_t start = pi;
      while (pi < p.size() && p[pi] == '*') ++pi;
      bool double_star = pi - start >= 2;
      if (pathname && double_star) {
        bool after_slash = start == 0 || p[start - 1] == '/';
        if (after_slash && pi == p.size()) return true;  // "**" at the end spans everything left
        if (after_slash && p[pi] == '/') {
          // "**/" spans zero or more whole directories.
          if (match_from(p, pi + 1, t, ti, pathname)) return true;
          for (size_t k = ti; k < t.size(); ++k)
            if (t[k] == '/' && match_from(p, pi + 1, t, k + 1, pathname)) return true;
          return false;
        }
      }
      // A plain star: any run of characters (not "/" under pathname semantics).
      for (size_t k = ti;; ++k) {
        if (match_from(p, pi, t, k, pathname)) return true;
        if (k == t.size() || (pathname && t[k] == '/')) return false;
      }
    }
    if (ti == t.size()) return false;
    unsigned char tc = static_cast<unsigned char>(t[ti]);
    if (c == '?') {
      if (pathname && tc == '/') return false;
      ++pi;
    } else if (c == '[') {
      if (pathname && tc == '/') return false;
      if (!bracket_matches(p, pi, tc)) return false;
    } else {
      if (c == '\\' && pi + 1 < p.size()) ++pi;
      if (static_cast<unsigned char>(p[pi]) != tc) return false;
      ++pi;
    }
    ++ti;
  }
  return ti == t.size();
}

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
  return match_from(glob, 0, text, 0, pathname);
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
