/*
 * Runs the real git program in a test directory under a process-wide private configuration.
 * Helpers that change the repository go through git(), which takes the next date of the object's
 * clock and reports a failed command to the current test. The queries rev() and parents() call
 * run() without dates, so they leave the clock alone. Since each git() call uses up one minute,
 * adding or reordering such calls in a helper shifts the dates, and with them the ids, of later
 * commits.
 */
#include "support/git_repo.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/temp_dir.h"

namespace test_support {

namespace {

// Only the end is trimmed: a leading blank can carry meaning, as in the status columns of `git
// status --porcelain`.
std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string join(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

}  // namespace

const std::filesystem::path& use_hermetic_git_env() {
  // Both statics are initialised once, on the first call, and home must come first because the
  // initialiser of ready writes into it.
  static TempDir home;  // removed when the test program exits
  static const bool ready = [] {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // any git reads it.
    std::ofstream(home / ".gitconfig") << "[user]\n\tname = Test User\n\temail = test@example.com\n"
                                          "[init]\n\tdefaultBranch = main\n"
                                          "[commit]\n\tgpgsign = false\n[tag]\n\tgpgsign = false\n"
                                          "[core]\n\tautocrlf = false\n[advice]\n\tdetachedHead = false\n";
    setenv("HOME", home.path().c_str(), 1);
    setenv("GIT_CONFIG_GLOBAL", (home / ".gitconfig").c_str(), 1);
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    // The caller's identity and repository variables would override the configuration above (and
    // a hook's GIT_DIR would point every git at the caller's repository).
    for (const char* name : {"GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL", "EMAIL",
                             "GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY", "GIT_COMMON_DIR",
                             "GIT_CEILING_DIRECTORIES", "GIT_NAMESPACE"})
      unsetenv(name);
    // Dates of commits made by the code under test stay fixed too.
    setenv("GIT_AUTHOR_DATE", "2024-01-01T00:00:00Z", 1);
    setenv("GIT_COMMITTER_DATE", "2024-01-01T00:00:00Z", 1);
    return true;
  }();
  (void)ready;
  return home.path();
}

GitRepo::GitRepo(std::filesystem::path dir) : GitRepo(std::move(dir), true) {}

GitRepo GitRepo::open(std::filesystem::path dir) { return GitRepo(std::move(dir), false); }

// The environment is set before the early return, so a repository wrapped by open() gets the
// private configuration too.
GitRepo::GitRepo(std::filesystem::path dir, bool init) : dir_(std::move(dir)) {
  use_hermetic_git_env();
  if (!init) return;
  std::filesystem::create_directories(dir_);
  git({"init", "-q", "-b", "main"});
}

void GitRepo::write(const std::filesystem::path& rel, const std::string& content) const {
  // An absolute rel would replace dir_ here instead of being appended to it.
  auto full = dir_ / rel;
  std::filesystem::create_directories(full.parent_path());
  std::ofstream(full, std::ios::binary) << content;
}

// Deletes a whole tree when rel is a directory; a path that does not exist is not an error.
void GitRepo::remove(const std::filesystem::path& rel) const { std::filesystem::remove_all(dir_ / rel); }

std::map<std::string, std::string> GitRepo::next_dates() {
  int m = minutes_++;
  char date[64];
  // Call number 75 gives 01:15. The hour wraps after 1440 calls, which keeps the date valid but
  // starts again at 00:00.
  std::snprintf(date, sizeof date, "2024-01-01T%02d:%02d:00Z", (m / 60) % 24, m % 60);
  return {{"GIT_AUTHOR_DATE", date}, {"GIT_COMMITTER_DATE", date}};
}

CommandResult GitRepo::run(const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env) const {
  std::vector<std::string> argv{"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(argv, {}, env, dir_);
}

std::string GitRepo::git(const std::vector<std::string>& args) {
  CommandResult r = run(args, next_dates());
  if (r.exit_code != 0) ADD_FAILURE() << "git " << join(args) << " failed in " << dir_ << ": " << r.err << r.out;
  return trim(r.out);
}

// With no dates passed, a commit made this way gets the fixed dates of the process and the clock
// does not advance.
CommandResult GitRepo::try_git(const std::vector<std::string>& args) const { return run(args, {}); }

std::string GitRepo::commit_all(const std::string& message) {
  git({"add", "-A"});
  // Git would otherwise refuse a commit that changes nothing or has a blank message.
  git({"commit", "-q", "--allow-empty", "--allow-empty-message", "-m", message});
  return head();
}

std::string GitRepo::commit_empty(const std::string& message) {
  git({"commit", "-q", "--allow-empty", "--allow-empty-message", "-m", message});
  return head();
}

std::string GitRepo::merge(const std::string& branch, const std::string& message) {
  // --no-ff makes a merge commit even where git could just move the branch forward.
  git({"merge", "-q", "--no-ff", "-m", message, branch});
  return head();
}

void GitRepo::tag_annotated(const std::string& name, const std::string& target) {
  git({"tag", "-a", "-m", "tag " + name, name, target});
}

std::string GitRepo::head() const { return rev("HEAD"); }

std::string GitRepo::rev(const std::string& name) const {
  // The ^{commit} suffix follows an annotated tag to its commit, so the tag object's own id is not
  // returned.
  CommandResult r = run({"rev-parse", name + "^{commit}"}, {});
  if (r.exit_code != 0) ADD_FAILURE() << "cannot resolve " << name << ": " << r.err;
  return trim(r.out);
}

std::vector<std::string> GitRepo::parents(const std::string& commit) const {
  CommandResult r = run({"rev-list", "--parents", "-n", "1", commit}, {});
  if (r.exit_code != 0) ADD_FAILURE() << "cannot list the parents of " << commit << ": " << r.err;
  // For a merge the output is one line, "commit parent1 parent2"; dropping the first id leaves the
  // parents in order.
  std::istringstream ids(r.out);
  std::vector<std::string> out;
  std::string id;
  ids >> id;  // the commit itself
  while (ids >> id) out.push_back(id);
  return out;
}

}  // namespace test_support
