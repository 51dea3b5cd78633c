// What the running shell holds and the plugin commands reach: the GTK objects (touched only on
// the main thread), the application handle, the configuration, the bridge's intake and outbox, and
// the plugins' state.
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
#include "shell/assets.h"
#include "shell/page_messages.h"
#include "shell/updater.h"

namespace shell {

// Where the bridge stands with the page's calls.
enum class Intake {
  held,    // the set-up is still running: calls wait, in order, until it has finished
  open,    // calls run as they come
  closed,  // the application is shutting down: calls are dropped unanswered
};

struct ShellState {
  explicit ShellState(app::AppHandle handle) : app(std::move(handle)) {}

  app::AppHandle app;
  app_config::AppConfig config;
  shell_assets::AssetTable assets;
  std::string csp;
  command_registry::CommandTable commands;  // the application's commands and the plugin commands
  std::vector<std::string> args;
  std::function<Status(app::AppHandle&, std::function<Status()>)> setup;
  std::function<void(const std::string&)> open_externally;  // main thread

  // Main thread only.
  GtkApplication* application = nullptr;
  GtkWindow* window = nullptr;
  WebKitWebView* web_view = nullptr;
  int exit_code = 0;
  // The page asked for a restart: a new image follows the shutdown, unless a termination request
  // came at any time (restart_unless_signalled).
  bool restart_requested = false;

  // Replies and events on their way to the page (any thread), and the timer that delivers them a
  // frame after the first (under mutex; 0 when none is pending).
  PageMessages outbox;
  guint flush_source = 0;

  // Any thread, under mutex.
  std::mutex mutex;
  Intake intake = Intake::held;
  std::vector<std::function<void()>> held_calls;  // run once the intake opens
  std::optional<std::vector<std::string>> current_links;
  std::optional<updater::Settings> updater_settings;
  std::optional<updater::Update> pending_update;
  std::optional<std::filesystem::path> staged_update;
};

// Runs fn on the GTK main thread and waits for its result. Never call it on the main thread. Once
// the main loop has ended it runs nothing and fails with the stop's text (stop_gate::kEndedByTheStop).
Result<common::Json> on_main_thread(std::function<Result<common::Json>()> fn);

// Adds every plugin command the grants allow ("plugin:<plugin>|<command>") to the shell's command
// table. They are synchronous: the bridge runs them off the main thread, and what touches GTK is
// carried to it.
void register_plugin_commands(command_registry::CommandTable& table, ShellState& shell);

// Brings the window "main" to the front: un-minimise, show, focus; failures are ignored.
void present_main_window(ShellState& shell);

// Quits the application with an exit status (main thread).
void quit_application(ShellState& shell, int code);

}  // namespace shell
