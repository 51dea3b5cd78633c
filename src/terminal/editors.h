// The external editors the page may open a file link in: a fixed, ordered list of known editors,
// kept to those whose launcher is installed, with the system's file opener always first. The back
// end only detects them; the page launches them through the shell's execute permission (which runs
// the opener "open" as xdg-open). Nothing is cached: every call looks again.
#pragma once

#include <array>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/json_fields.h"

namespace editors {

struct Editor {
  std::string name;      // display name
  std::string command;   // the program the page runs to open a path
  std::string icon_key;  // the icon the page shows
  bool operator==(const Editor&) const = default;
};

constexpr auto describe(json_read::Tag<Editor>) {
  using json_fields::field;
  return json_fields::record<Editor>({.name = "Editor", .module_path = "editors", .keys = json_fields::Keys::as_declared},
                                     field<"name">(&Editor::name), field<"command">(&Editor::command),
                                     field<"icon_key">(&Editor::icon_key));
}

using json_fields::writer::to_json;

// Where a launcher is looked for when `which` does not find it, in order.
inline const std::vector<std::filesystem::path> kFallbackFolders = {"/usr/local/bin", "/opt/homebrew/bin",
                                                                    "/usr/bin"};

// Whether the launcher can be found: `which` (through the process module, with a deadline) finds it
// on the application's PATH, or else something (of any kind) exists under that name in the first
// fallback folder that has it.
bool is_command_available(std::string_view command,
                          std::span<const std::filesystem::path> fallback_folders = kFallbackFolders);

// Finder ("open") first, then VS Code, Cursor, Zed, Sublime Text, Atom and IntelliJ IDEA when their
// launchers are available. Never fails.
std::vector<Editor> get_available_editors(std::span<const std::filesystem::path> fallback_folders = kFallbackFolders);

}  // namespace editors
