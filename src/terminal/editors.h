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
#include "common/record_table.h"

namespace editors {

struct Editor {
  std::string name;      // display name
  std::string command;   // the program the page runs to open a path
  std::string icon_key;  // the icon the page shows
  bool operator==(const Editor&) const = default;
};

inline constexpr std::array kEditorFields = {
    json_record::field<&Editor::name>("name"),
    json_record::field<&Editor::command>("command"),
    json_record::field<&Editor::icon_key>("icon_key"),
};

common::OrderedJson to_json(const Editor& editor);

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
