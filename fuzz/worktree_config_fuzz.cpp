// A repository's worktree settings file (.quillbay/config.json) as loading reads it, in a scratch
// repository folder; then the two pattern lists compiled as their users compile them.
//
// Properties: the load gives the settings or one of the documented error texts; every entry of
// an accepted list is normalised (trimmed, forward slashes, no trailing slash) and stays inside the
// repository (not absolute, no ".." component, nothing under ".git"); accepted settings pass
// validation again unchanged; an accepted pattern list compiles or fails with the pattern error.
#include <fcntl.h>
#include <unistd.h>

#include <array>

#include "git/worktree_config.h"
#include "support/fuzz_check.h"
#include "support/scratch_dir.h"

namespace {

using worktree_config::AgentWorktreeConfig;

// The folder is made on the first call and shared by all later inputs. The order of the two
// statics matters, as the second uses the path of the first.
const fuzz::ScratchDir& repo() {
  static fuzz::ScratchDir dir;
  static bool made = std::filesystem::create_directories(dir.path() / ".quillbay");
  (void)made;
  return dir;
}

// Truncating matters because the same file serves every input: without it, a short input would
// keep the end of a longer one before it. A write may take only part of the text, so the loop goes
// on from the bytes done. Empty text skips the loop and leaves an empty file.
void write_settings(const std::filesystem::path& file, std::string_view text) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  FUZZ_CHECK(fd >= 0, "the scratch settings file can be written");
  for (size_t done = 0; done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    FUZZ_CHECK(n > 0, "the scratch settings file can be written");
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

// The error texts a load may give, after "{label} " for the list errors.
constexpr std::array<std::string_view, 6> kEntryErrors = {
    " cannot contain empty entries", " contains a NUL byte: ", " must be repo-relative: ",
    " does not support negated patterns: ", " entries must be literal relative directories: ",
    " must stay inside the repo: "};

// Parse and read failures must name the exact file. A list error must be a label followed directly
// by one of the known texts, such as a label and then " must be repo-relative: ". What follows the
// matched words is free, since it quotes the input.
bool documented_error(const std::string& error, const std::string& file) {
  if (error.starts_with("Failed to parse " + file + ": ") || error.starts_with("Failed to read " + file + ": ")) return true;
  for (std::string_view label : {worktree_config::kDependencyLinkDirsLabel, worktree_config::kEnvFilePatternsLabel,
                                 worktree_config::kCommitExcludePatternsLabel}) {
    if (!error.starts_with(label)) continue;
    std::string_view rest = std::string_view(error).substr(label.size());
    for (std::string_view e : kEntryErrors)
      if (rest.starts_with(e)) return true;
    if (rest.starts_with(" cannot reference .git: ")) return true;
  }
  return false;
}

// The same rules hold for folders and patterns, except that only patterns may contain glob
// characters.
void check_entries(const std::vector<std::string>& entries, bool patterns) {
  for (const std::string& entry : entries) {
    // Comes first because front and back below are undefined on an empty string.
    FUZZ_CHECK(!entry.empty(), "no accepted entry is empty");
    FUZZ_CHECK(entry.find('\\') == std::string::npos, "accepted entries use forward slashes");
    FUZZ_CHECK(entry.find('\0') == std::string::npos, "no accepted entry holds a NUL byte");
    FUZZ_CHECK(entry.front() != '/', "no accepted entry is absolute");
    FUZZ_CHECK(entry.front() != '!', "no accepted entry is negated");
    FUZZ_CHECK(entry.back() != '/', "accepted entries have no trailing slash");
    static constexpr std::string_view kBlanks = " \t\n\v\f\r";
    FUZZ_CHECK(kBlanks.find(entry.front()) == std::string_view::npos && kBlanks.find(entry.back()) == std::string_view::npos,
               "accepted entries are trimmed");
    if (!patterns) FUZZ_CHECK(entry.find_first_of("*?[]") == std::string::npos, "dependency folders are literal");
    // Components are compared whole, so ".github" and "..a" pass while "a/../b" fails: start 0
    // gives "a", then start 2 and end 4 give "..". After the last component, end is the entry's
    // size and start moves past it, which ends the loop.
    for (size_t start = 0; start <= entry.size();) {
      size_t end = std::min(entry.find('/', start), entry.size());
      std::string_view component = std::string_view(entry).substr(start, end - start);
      FUZZ_CHECK(component != "..", "no accepted entry leaves the repository");
      FUZZ_CHECK(component != ".git", "no accepted entry reaches into .git");
      start = end + 1;
    }
    // The normalising works on the text alone and never looks at the disk, so no "/repo" folder
    // has to exist.
    const auto inside = (std::filesystem::path("/repo") / entry).lexically_normal();
    FUZZ_CHECK(inside.string().starts_with("/repo"), "every accepted entry names a path inside the repository");
  }
}

void check_patterns(const std::vector<std::string>& patterns, std::string_view label) {
  auto matcher = worktree_config::compile_gitignore_patterns(patterns, label);
  if (!matcher) {
    FUZZ_CHECK(matcher.error().starts_with("Invalid " + std::string(label) + " pattern "), "a bad pattern says which");
    // Only the text from the last ": " on is kept, so the quoted pattern does not make a new
    // outcome of each refusal.
    fuzz::note_outcome("pattern refused: " + matcher.error().substr(matcher.error().rfind(": ")));
    return;
  }
  // The answers are dropped: what counts is that matching returns at all. Each pattern also serves
  // as a path, which brings the input's own odd characters to the path side too.
  for (const std::string& p : patterns) {
    matcher->matched_path_or_any_parents(p, false);
    matcher->matched_path_or_any_parents(".env.local/x", true);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto file = worktree_config::config_file_path(repo().path());
  write_settings(file, std::string_view(reinterpret_cast<const char*>(data), size));
  auto loaded = worktree_config::load_agent_worktree_config(repo().path());
  if (!loaded) {
    // Called directly rather than through FUZZ_CHECK so that the report shows the error text
    // itself instead of the condition.
    if (!documented_error(loaded.error(), file.string()))
      fuzz::property_failed("a refused settings file gives a documented error", loaded.error());
    const std::string& e = loaded.error();
    // 18 is the length of "Failed to parse " (16) plus ": " (2), so the cut drops the words and
    // the path, whose random folder name differs from run to run, and keeps up to 40 bytes of the
    // reason. The position is within the text because documented_error has already matched that
    // prefix.
    fuzz::note_outcome(e.starts_with("Failed to parse") ? "parse failure: " + e.substr(file.string().size() + 18, 40)
                                                        : e.substr(0, e.find(':')));
    return 0;
  }
  fuzz::note_outcome("accepted");
  check_entries(loaded->dependency_link_dirs, false);
  check_entries(loaded->env_file_patterns, true);
  check_entries(loaded->commit_exclude_patterns, true);
  // Validating twice must change nothing: if a second pass still trimmed or rewrote an entry, the
  // first pass would have accepted one that was not fully normalised.
  auto again = worktree_config::validate_agent_worktree_config(*loaded);
  FUZZ_CHECK(again && *again == *loaded, "accepted settings pass validation unchanged");
  check_patterns(loaded->env_file_patterns, worktree_config::kEnvFilePatternsLabel);
  check_patterns(loaded->commit_exclude_patterns, worktree_config::kCommitExcludePatternsLabel);
  return 0;
}
