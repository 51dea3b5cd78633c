// The command line of quillbay-invoke: options in any order before the command, the usage text,
// and the nearest registered names for a command that does not exist.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "ipc/command_registry.h"

namespace invoke_cli {

struct Options {
  bool help = false;  // --help or -h: the usage and the command list, nothing else
  bool session = false;
  std::optional<std::filesystem::path> data_dir;
  std::string command;                  // one-shot mode
  std::optional<std::string> args_text;  // the command's JSON arguments
};

// Reads the arguments after the program name. Options (--data-dir DIR, --data-dir=DIR, --session,
// --help, -h) come first, in any order; then, unless --session or --help was given, the command
// and at most one JSON argument. Fails with the usage problem: "unknown option `{o}`", "option
// `--data-dir` needs a value", "option `{o}` given twice", "--session takes no command", "missing
// command", "unexpected argument `{a}`".
Result<Options> parse(const std::vector<std::string>& args);

// The usage text (ends with a line feed).
std::string usage();

// Up to count registered names nearest to name by edit distance, the nearest first (ties in table
// order).
std::vector<std::string> closest_names(const command_registry::CommandTable& table, std::string_view name,
                                       size_t count = 3);

}  // namespace invoke_cli
