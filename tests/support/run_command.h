// Runs a program to completion for a test: argument list (no shell), optional standard input,
// extra environment entries, working directory. Standard output and error are collected.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace test_support {

struct CommandResult {
  int exit_code = -1;  // 127 when the program could not be started, -1 when it died of a signal
  std::string out;
  std::string err;
};

CommandResult run_command(const std::vector<std::string>& argv, const std::string& stdin_text = {},
                          const std::map<std::string, std::string>& env = {},
                          const std::filesystem::path& cwd = {});

// Runs a shell script with /bin/sh -c (test fixtures only).
CommandResult run_shell(const std::string& script, const std::filesystem::path& cwd = {});

}  // namespace test_support
