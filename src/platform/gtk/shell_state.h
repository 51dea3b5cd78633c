// What the running shell holds and the plugin commands reach: the GTK objects (touched only on
// the main thread), the application handle, the configuration and the plugins' state.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/app_config.h"
#include "app/app_handle.h"
#include "common/json.h"
#include "common/result.h"
#include "ipc/command_registry.h"
#include "platform/gtk/assets.h"
#include "platform/gtk/updater.h"

namespace shell {

struct ShellState {
  explicit ShellState(app::AppHandle handle) : app(std::move(handle)) {}

  app::AppHandle app;
  app_config::AppConfig config;
  shell_assets::AssetTable assets;
  std::string csp;
  command_registry::CommandTable commands;
  std::vector<std::string> args;
  std::function<Status(app::AppHandle&, std::function<Status()>)> setup;

  // Main thread only.
  GtkApplication* application = nullptr;
  GtkWindow* window = nullptr;
  WebKitWebView* web_view = nullptr;
  int exit_code = 0;

  // Any thread, under mutex.
  std::mutex mutex;
  std::optional<std::vector<std::string>> current_links;
  std::optional<updater::Settings> updater_settings;
  std::optional<updater::Update> pending_update;
  std::optional<std::filesystem::path> staged_update;
};

// Runs fn on the GTK main thread and waits for its result. Never call it on the main thread.
Result<common::Json> on_main_thread(std::function<Result<common::Json>()> fn);

// Runs one plugin command ("plugin:<plugin>|<command>") of the page; called on a worker thread
// after the grant was checked.
command_registry::Reply run_plugin_command(ShellState& shell, std::string_view plugin, std::string_view command,
                                           const common::Json& args);

// Brings the window "main" to the front: un-minimise, show, focus; failures are ignored.
void present_main_window(ShellState& shell);

// Quits the application with an exit status (main thread).
void quit_application(ShellState& shell, int code);

}  // namespace shell
