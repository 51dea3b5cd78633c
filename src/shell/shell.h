// The desktop application on GTK 3 + WebKitGTK: one GtkApplication (single instance on the session
// bus, "quillbay" links), the window "main" with its menu bar and web view, the page served from
// the packed assets under its content-security policy, the bridge between the page and the
// command table, and the plugin commands the page may call under the grants.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/app_config.h"
#include "app/app_handle.h"
#include "ipc/command_registry.h"
#include "platform/app_dirs.h"
#include "shell/assets.h"

namespace shell {

struct ShellOptions {
  app_config::AppConfig config;
  shell_assets::AssetTable assets;
  command_registry::CommandTable commands;
  platform::AppDirs dirs;
  std::string application_id = std::string(app_config::kIdentifier);
  // The set-up hook, run off the main thread once the window exists (the page's calls wait until
  // it has finished); it is handed the shell's registration of the self-updater to run as its
  // first step. An error ends the application with "Failed to setup app: {}".
  std::function<Status(app::AppHandle&, std::function<Status()> register_updater)> setup;
  // Process arguments (argv[0] first); "quillbay:" links among them are opened.
  std::vector<std::string> args;
  // Hands an address the window does not load (a link to another site) to the system's opener;
  // the default asks GIO for the user's preferred program.
  std::function<void(const std::string& uri)> open_externally;
};

// Builds and runs the application; returns the process's exit status. The plugin commands join
// options.commands. When the main loop ends (the window closed, Quit, "plugin:process|exit",
// SIGTERM, SIGINT or SIGHUP) the application shuts down in order before this returns.
int run_shell(ShellOptions options);

// The desktop mode of the executable: configuration on its 8 MiB thread, the real command table,
// the packed page and the set-up sequence. Returns the exit status.
int run_desktop(int argc, char** argv);

}  // namespace shell
