// Whole-file reads and crash-safe whole-file writes, with the operating system's error texts.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace common {

// The file's bytes; fails with the OS error text (reading a directory fails with EISDIR's text).
Result<std::string> read_file_bytes(const std::filesystem::path& path);

// The file as UTF-8 text; invalid UTF-8 fails with "stream did not contain valid UTF-8".
Result<std::string> read_file_text(const std::filesystem::path& path);

// Replaces the file's content in one step: writes a temporary file in the same folder, flushes it
// to disk and renames it over the path, so a crash leaves either the old or the new content, never
// a truncated file. An existing file's permission bits are kept. Fails with the OS error text.
Status write_file_atomically(const std::filesystem::path& path, std::string_view content);

}  // namespace common
