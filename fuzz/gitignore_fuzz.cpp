// The gitignore-style matcher of the worktree settings' pattern lists. The input is pattern lines,
// then a NUL byte, then path lines (without a NUL, the pattern lines are also the paths; the
// first 8 paths are matched).
//
// Properties: compiling gives a matcher or the pattern error; matching any path ends quickly (no
// exponential backtracking over runs of "*" and "**": the driver's time limit turns a hang into a
// failure). In the long run, a bounded sample of (patterns, paths) pairs generated from the inputs
// over a small alphabet is also matched by `git check-ignore --no-index` in a scratch repository,
// and the answers must agree.
//
// One known difference is not generated: git matches a pattern with a slash by first comparing the
// literal text before its first wildcard, then matching the rest as a pattern of its own; when the
// rest starts with "**/" (as in "a**/b" or "/ab**/**"), git reads that "**/" as a leading one
// ("any folders, or none"), so "a**/b" ignores "ab" and "aab". Written within a name, "**" is an
// ordinary "*" by git's own documented rule, which the matcher follows: "a**/b" is "a*/b".
#include <chrono>
#include <set>
#include <sstream>

#include "git/worktree_config.h"
#include "process/process_runner.h"
#include "support/fuzz_check.h"
#include "support/scratch_dir.h"

namespace {

using git_workspace::GitignoreMatcher;

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = std::min(text.find('\n', at), text.size());
    lines.emplace_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// A scratch repository whose only ignore rules are the ones the check writes: no global or
// system configuration, no home folder of the user's.
class GitOracle {
 public:
  GitOracle() {
    run({"init", "-q", "."});
  }

  // The paths git reports as ignored under these .gitignore lines; none when git failed.
  std::optional<std::set<std::string>> ignored(const std::vector<std::string>& patterns,
                                               const std::vector<std::string>& paths) {
    std::string text;
    for (const auto& p : patterns) text += p + "\n";
    std::FILE* f = std::fopen((dir_.path() / ".gitignore").c_str(), "wb");
    FUZZ_CHECK(f != nullptr, "the scratch .gitignore can be written");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    std::vector<std::string> args = {"check-ignore", "--no-index", "--"};
    args.insert(args.end(), paths.begin(), paths.end());
    auto out = run(args);
    if (!out) return std::nullopt;
    std::set<std::string> found;
    std::istringstream lines(*out);
    for (std::string line; std::getline(lines, line);) found.insert(line);
    return found;
  }

 private:
  std::optional<std::string> run(const std::vector<std::string>& args) {
    child_process::Command git("git");
    git.args(args).current_dir(dir_.path()).env_clear();
    git.env("PATH", "/usr/bin:/bin").env("HOME", dir_.path().string()).env("GIT_CONFIG_NOSYSTEM", "1");
    git.env("GIT_CONFIG_GLOBAL", "/dev/null").env("LC_ALL", "C");
    auto out = process_runner::command_output_with_timeout(std::move(git), std::chrono::seconds(30), "git");
    if (!out) return std::nullopt;
    auto code = out->status.code();
    if (!code || (*code != 0 && *code != 1)) return std::nullopt;  // 1: nothing ignored
    return std::string(out->stdout_bytes.begin(), out->stdout_bytes.end());
  }

  fuzz::ScratchDir dir_;
};

// True for a pattern git reads differently from its documented rule (see the top of this file): a
// pattern with a slash whose first wildcard is a "**/" written right after a name's characters.
bool git_splits_literal_prefix(std::string_view line) {
  while (line.ends_with(' ') && !line.ends_with("\\ ")) line.remove_suffix(1);
  if (line.ends_with('/')) line.remove_suffix(1);
  const bool anchored = line.starts_with('/');
  if (anchored) line.remove_prefix(1);
  if (!anchored && line.find('/') == std::string_view::npos) return false;  // matched against the name alone
  const size_t first = line.find_first_of("*?[\\");
  return first != std::string_view::npos && first > 0 && line[first - 1] != '/' &&
         line.substr(first).starts_with("**/");
}

// Draws choices from the input bytes, mixed with a counter so a short input still varies.
class Choices {
 public:
  explicit Choices(std::string_view bytes) : bytes_(bytes) {}
  size_t below(size_t n) {
    const uint8_t b = bytes_.empty() ? 0 : static_cast<uint8_t>(bytes_[i_ % bytes_.size()]);
    state_ = state_ * 6364136223846793005ull + b + 1442695040888963407ull + i_++;
    return static_cast<size_t>((state_ >> 33) % n);
  }

 private:
  std::string_view bytes_;
  size_t i_ = 0;
  uint64_t state_ = 0;
};

void compare_with_git(std::string_view input) {
  static GitOracle git;
  static constexpr std::string_view kTokens[] = {"a", "b", "ab", "*", "?", "/", "**", "**/", "/**", "[ab]", "[!a]", "\\*", "a*b"};
  static constexpr std::string_view kNames[] = {"a", "b", "ab", "ba", "aab", "bab"};
  Choices pick(input);
  std::vector<std::string> patterns, paths;
  for (size_t n = 1 + pick.below(3); n > 0; --n) {
    std::string line = pick.below(6) == 0 ? "/" : "";
    for (size_t t = 1 + pick.below(5); t > 0; --t) line += kTokens[pick.below(std::size(kTokens))];
    if (pick.below(5) == 0) line += "/";
    if (pick.below(8) == 0) line += " ";
    if (!git_splits_literal_prefix(line)) patterns.push_back(line);
  }
  if (patterns.empty()) patterns.push_back("a");
  for (size_t n = 6; n > 0; --n) {
    std::string path;
    for (size_t c = 1 + pick.below(4); c > 0; --c) path += (path.empty() ? "" : "/") + std::string(kNames[pick.below(std::size(kNames))]);
    paths.push_back(path);
  }
  auto matcher = GitignoreMatcher::compile(patterns);
  FUZZ_CHECK(matcher.has_value(), "generated patterns compile");
  auto expected = git.ignored(patterns, paths);
  FUZZ_CHECK(expected.has_value(), "git check-ignore runs");
  for (const auto& path : paths) {
    const bool ours = matcher->matched_path_or_any_parents(path, false) == GitignoreMatcher::Match::ignore;
    if (ours != expected->contains(path)) {
      std::string detail = "path " + path + " patterns:";
      for (const auto& p : patterns) detail += " [" + p + "]";
      detail += ours ? " ignored by the matcher only" : " ignored by git only";
      fuzz::property_failed("the matcher agrees with git check-ignore", detail);
    }
  }
  fuzz::note_outcome("compared with git");
}

uint64_t fnv(std::string_view bytes) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const auto patterns = lines_of(input.substr(0, nul));
  auto paths = nul == std::string_view::npos ? patterns : lines_of(input.substr(nul + 1));
  if (paths.size() > 8) paths.resize(8);  // each path meets every pattern: keep an input's cost linear

  auto matcher = worktree_config::compile_gitignore_patterns(patterns, "fuzz");
  if (!matcher) {
    FUZZ_CHECK(matcher.error().starts_with("Invalid fuzz pattern "), "a refused line is named in the error");
    fuzz::note_outcome("refused: " + matcher.error().substr(matcher.error().rfind(": ") + 2));
  } else {
    size_t ignored = 0;
    for (const auto& path : paths)
      ignored += matcher->matched_path_or_any_parents(path, path.ends_with('/')) == GitignoreMatcher::Match::ignore;
    fuzz::note_outcome(ignored ? "some ignored" : "none ignored");
  }
  // The differential check, on about one input in 256 of the long run.
  if (fuzz::long_mode() && fnv(input) % 256 == 0) compare_with_git(input);
  return 0;
}
