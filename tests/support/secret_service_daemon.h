// A real Secret Service for tests and benchmarks: a private session bus (its own dbus-daemon, no
// service activation) with gnome-keyring-daemon on it, in a temporary HOME whose "login" keyring
// is created and unlocked with a fixed password. Nothing touches the user's keyring or bus.
//
// start() points this process's DBUS_SESSION_BUS_ADDRESS at the private bus before any libsecret
// call, so it must run before the code under test first reaches the keyring, and at most once per
// process: libsecret keeps its first connection. shared() starts one daemon for the process and
// stops it at exit. Both children are stopped by their process ids (SIGTERM, then waited for).
//
//   auto& keyring = test_support::SecretServiceDaemon::shared();
//   keyring.secret_tool({"lookup", "service", "s", "account", "a"}).out;
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "support/run_command.h"
#include "support/temp_dir.h"

namespace test_support {

class SecretServiceDaemon {
 public:
  // Starts the bus and the keyring and waits (up to 10 s) until "org.freedesktop.secrets" is owned.
  // Fails the current test (ADD_FAILURE) with the daemon's output when it does not come up.
  SecretServiceDaemon();
  ~SecretServiceDaemon();
  SecretServiceDaemon(const SecretServiceDaemon&) = delete;
  SecretServiceDaemon& operator=(const SecretServiceDaemon&) = delete;

  static SecretServiceDaemon& shared();

  bool running() const { return ready_; }
  const std::string& bus_address() const { return bus_address_; }

  // Runs secret-tool against this keyring (for cross-checks), stdin_text as its input.
  CommandResult secret_tool(const std::vector<std::string>& args, const std::string& stdin_text = {}) const;
  // Locks the "login" keyring, as a user would from a keyring manager.
  bool lock_login_keyring() const;

 private:
  TempDir home_;
  pid_t bus_pid_ = -1;
  pid_t keyring_pid_ = -1;
  std::string bus_address_;
  bool ready_ = false;
};

}  // namespace test_support
