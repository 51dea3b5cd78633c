// The set-up sequence both front doors run once before they serve commands: the self-updater,
// logging, diagnostics, the store, the repairs of what the last process left unfinished (runs,
// prelaunch nodes, timelines, worktrees, login profiles) and the background services, in that
// order, with a short trace in the back-end log ending with the total time.
//
// A failing step ends set-up with its message (the front door reports "Failed to setup app: {}");
// only the worktree reclaim logs its failures and goes on.
#pragma once

#include <functional>
#include <string>

#include "app/app_handle.h"
#include "common/result.h"

namespace app_setup {

struct SetupOptions {
  // Named in "[Setup] Starting {shell_name} setup".
  std::string shell_name = "headless";
  // Registers the self-updater (with QUILLBAY_UPDATER_PUBKEY applied); the headless harness has none.
  std::function<Status()> register_updater;
};

// Registers the state objects that live as long as the application (the run registry, the terminal
// sessions). Both front doors call it when they build the handle, before set-up runs.
void manage_application_state(app::AppHandle& app);

Status run_setup(app::AppHandle& app, const SetupOptions& options = {});

}  // namespace app_setup
