// What tests check about processes and threads after the code under test returns: that a process
// group has no live member left, and how many threads and file descriptors this process holds.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "support/eventually.h"

namespace test_support {

// True when no live process belongs to the group. A member killed with SIGKILL stays a zombie
// until its parent reaps it (for an orphan, init, which may take its time); zombies run nothing.
bool group_gone(pid_t group);

// group_gone, waiting up to limit for stragglers that are still being torn down (a killed member
// exits on its own time, which a busy machine stretches).
bool group_gone_within(pid_t group, std::chrono::milliseconds limit = kPatience);

// The process id a fixture script wrote into file ("echo $$ > file"), none when it wrote nothing.
std::optional<pid_t> read_pid(const std::filesystem::path& file);

// read_pid once the script has written the file (it does so on its own time); none when it has not
// within limit.
std::optional<pid_t> wait_for_pid_file(const std::filesystem::path& file, std::chrono::milliseconds limit = kPatience);

// The process's start time, field 22 of /proc/<pid>/stat (clock ticks after boot), counted after
// the command name's last ')'; 0 when it cannot be read.
uint64_t start_time_in_stat(pid_t pid);

// The most a pipe may be grown to without privileges (/proc/sys/fs/pipe-max-size); 0 when it
// cannot be read.
size_t pipe_max_size();

// Runs body in a forked child and returns the status it exits with; none when it has not ended
// within limit (it is then killed). For code that may block for good: the test fails instead of
// hanging.
std::optional<int> exit_status_in_child(const std::function<int()>& body, std::chrono::milliseconds limit);

// A hex signal mask field ("SigBlk", "SigIgn", "SigCgt") of a /proc status file
// (/proc/<pid>/status, /proc/<pid>/task/<tid>/status); none once the process is gone.
std::optional<unsigned long long> status_mask(const std::filesystem::path& status_file, std::string_view field);

// A signal's bit in such a mask.
constexpr unsigned long long signal_bit(int signal) { return 1ull << (signal - 1); }

// The number of threads of this process (/proc/self/task).
size_t thread_count();

// The number of file descriptors this process holds open (/proc/self/fd).
size_t open_fd_count();

}  // namespace test_support
