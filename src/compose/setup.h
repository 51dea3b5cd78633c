// The set-up sequence both front doors run once before they serve commands: the self-updater,
// logging, diagnostics, the store, the repairs of what the last process left unfinished (runs,
// prelaunch nodes, timelines, worktrees, login profiles) and the background services, in that
// order, with a short trace in the back-end log ending with the total time; last, the command
// table's typed events are mounted on the application.
//
// The repairs run only in the process that holds the data folder's lock (one live instance per
// data folder, platform/data_folder_lock.h); another process on the same folder logs "[Setup]
// Another Quillbay process holds the data folder; start-up repairs left to it" once and serves its
// commands without them.
//
// A failing step ends set-up with its message (the front door reports "Failed to setup app: {}");
// only the worktree reclaim and the orphan stop log their failures and go on.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/app_handle.h"
#include "common/result.h"
#include "ipc/command_registry.h"

namespace app_setup {

struct SetupOptions {
  // Named in "[Setup] Starting {shell_name} setup".
  std::string shell_name = "headless";
  // Registers the self-updater (with QUILLBAY_UPDATER_PUBKEY applied); the headless harness has none.
  std::function<Status()> register_updater;
  // The command table's typed events, which the last step mounts (command_registry::mount_events).
  std::vector<command_registry::Event> events;
};

// Registers the state objects that live as long as the application (the run registry, the terminal
// sessions). Both front doors call it when they build the handle, before set-up runs.
void manage_application_state(app::AppHandle& app);

Status run_setup(app::AppHandle& app, const SetupOptions& options = {});

}  // namespace app_setup
