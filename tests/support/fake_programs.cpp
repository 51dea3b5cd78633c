/*
 * Puts shell scripts in the place of real programs by writing them to a folder and changing this
 * process's PATH. The held git builds on the other helpers: it looks up the real program, writes a
 * wrapper script and then prefixes PATH with the wrapper's folder. Test and wrapper talk only
 * through two files, one that asks for a hold and one that reports the pid of the git being held.
 */
#include "support/fake_programs.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace test_support {

namespace fs = std::filesystem;

fs::path write_script(const fs::path& dir, const std::string& name, const std::string& body) {
  fs::create_directories(dir);
  const fs::path file = dir / name;
  {
    // The inner block closes the file before it is returned, as Linux refuses to execute a file
    // still open for writing.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << "#!/bin/sh\n" << body << "\n";
    if (!out) throw std::runtime_error("cannot write " + file.string());
  }
  fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  return file;
}

std::optional<fs::path> find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    size_t colon = rest.find(':');
    fs::path candidate = fs::path(std::string(rest.substr(0, colon))) / name;
    // Directories usually carry the execute bit too, so access alone would accept a folder of that
    // name.
    if (::access(candidate.c_str(), X_OK) == 0 && !fs::is_directory(candidate)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

PathPrefix::PathPrefix(const fs::path& dir, bool replace) {
  if (const char* old = std::getenv("PATH")) saved_ = old;
  std::string value = dir.string();
  if (!replace && saved_) value += ":" + *saved_;
  ::setenv("PATH", value.c_str(), 1);
}

PathPrefix::~PathPrefix() {
  if (saved_) ::setenv("PATH", saved_->c_str(), 1);
  else ::unsetenv("PATH");
}

// The real git must be found before path_ changes PATH, or the wrapper would find and run itself.
// Padding with spaces matches whole words: "worktree remove" is found in " worktree remove x ".
// The pid file is moved into place, so a reader never sees it half written, and exec keeps that
// pid for the real git.
HeldGit::HeldGit(const fs::path& dir) : hold_(dir / "git-hold"), held_(dir / "git-held") {
  const auto real = find_on_path("git");
  if (!real) throw std::runtime_error("no git on PATH");
  write_script(dir / "held-git-bin", "git",
               "if [ -e '" + hold_.string() + "' ]; then\n"
               "  case \" $* \" in *\" $(cat '" + hold_.string() + "') \"*)\n"
               "    echo $$ > '" + held_.string() + ".tmp' && mv '" + held_.string() + ".tmp' '" + held_.string() + "'\n"
               "    while [ -e '" + hold_.string() + "' ]; do sleep 0.02; done;;\n"
               "  esac\n"
               "fi\n"
               "exec '" + real->string() + "' \"$@\"");
  path_.emplace(dir / "held-git-bin");
}

void HeldGit::hold(const std::string& words) {
  // Clears the previous report first, so a pid file seen afterwards belongs to this hold.
  fs::remove(held_);
  std::ofstream(hold_) << words;
}

void HeldGit::release() { fs::remove(hold_); }

}  // namespace test_support
