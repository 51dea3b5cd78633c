/*
 * Finds out which known editors are installed by probing for their launchers, first with a `which`
 * child process and then with stat in the fallback folders. Those found follow the system's opener
 * in table order; the opener itself is not probed. A probe that cannot run counts as not found, so
 * it shortens the list instead of raising an error.
 */
#include "terminal/editors.h"

#include <sys/stat.h>

#include <chrono>

#include "process/process_runner.h"

namespace editors {

namespace {

// `which` answers at once; a stuck one must not hold the page's call.
constexpr std::chrono::seconds kWhichDeadline{5};

const Editor kFinder{"Finder", "open", "finder"};
const Editor kKnownEditors[] = {
    {"VS Code", "code", "vscode"},  {"Cursor", "cursor", "cursor"}, {"Zed", "zed", "zed"},
    {"Sublime Text", "subl", "sublime"}, {"Atom", "atom", "atom"},  {"IntelliJ IDEA", "idea", "intellij"},
};

bool found_by_which(std::string_view command) {
  child_process::Command which("which");
  which.arg(std::string(command)).stdin_mode(child_process::Stdio::null);
  // Its output is read and dropped: the harness's standard output carries its protocol.
  process_runner::RunLimits limits;
  limits.timeout = kWhichDeadline;
  limits.max_output_bytes = 64 * 1024;
  auto outcome = process_runner::run(std::move(which), limits, "which");
  // The run must have worked, ended before the deadline and exited with 0; `which` exits non-zero
  // for a name it cannot find.
  return outcome && !outcome->timed_out && outcome->status.success();
}

}  // namespace


bool is_command_available(std::string_view command, std::span<const std::filesystem::path> fallback_folders) {
  if (found_by_which(command)) return true;
  for (const auto& folder : fallback_folders) {
    struct stat st {};
    // stat follows symbolic links, so a dangling launcher link is passed over and the next folder
    // tried.
    if (::stat((folder / command).c_str(), &st) == 0) return true;
  }
  return false;
}

std::vector<Editor> get_available_editors(std::span<const std::filesystem::path> fallback_folders) {
  std::vector<Editor> editors{kFinder};
  for (const Editor& editor : kKnownEditors)
    if (is_command_available(editor.command, fallback_folders)) editors.push_back(editor);
  return editors;
}

}  // namespace editors
