// The desktop application started from a test as a desktop session starts it: under the virtual
// display, with a session bus of its own (dbus-run-session), from a shell that writes the
// application's pid to a file once it has started it, and its exit status to another once it has
// ended (as a shell reports it: 128 + the signal for one a signal ended). The test adds what the
// application needs to the command's environment (its data and cache folders) before it spawns it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "process/child_process.h"

namespace test_support {

struct DesktopLaunchFiles {
  std::filesystem::path out;   // the application's standard output and error
  std::filesystem::path pid;   // its pid, once started
  std::filesystem::path code;  // its exit status and a line feed, written whole once it has ended
};

// program: the application's executable (QB_APP_PATH, named where the test is, so that the test
// is built after it). The command leads a process group of its own.
inline child_process::Command desktop_launch_command(const std::string& program, const DesktopLaunchFiles& files) {
  child_process::Command command("dbus-run-session");
  command
      .args({"--", "sh", "-c",
             "\"$APP\" >\"$OUT\" 2>&1 & echo $! > \"$PID\"; wait $!; echo $? > \"$CODE.tmp\"; mv \"$CODE.tmp\" \"$CODE\""})
      .new_process_group()
      .stdout_mode(child_process::Stdio::null)
      .stderr_mode(child_process::Stdio::null)
      .env("APP", program)
      .env("OUT", files.out.string())
      .env("PID", files.pid.string())
      .env("CODE", files.code.string());
  // The shutdown's bound is long enough that ending the children in order fits on a busy machine:
  // a test that expects the shutdown to finish ("[Shutdown] Done", its exit status) then holds on
  // shared cores, where the default bound (10 s) can run out.
  command.env("QUILLBAY_SHUTDOWN_SECONDS", "120");
  // The desktop libraries (fontconfig) keep caches to the exit, which the leak check would count.
  const char* asan = std::getenv("ASAN_OPTIONS");
  command.env("ASAN_OPTIONS", std::string(asan ? asan : "") + ":detect_leaks=0");
  return command;
}

}  // namespace test_support
