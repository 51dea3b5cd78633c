// The command line of the Codex adapter child: this application's own executable in its adapter
// process mode, pointed at the managed Codex executable. Callers append their mode flags.
#pragma once

#include <string>
#include <vector>

#include "app/app_handle.h"
#include "common/result.h"
#include "runtime_env/managed_runtime.h"

namespace runtime_scripts {

struct AdapterCommand {
  std::string program;             // the running executable
  std::vector<std::string> args;   // "--quillbay-codex-adapter", "--quillbay-managed-codex-bin", <codex>
};

// Installs or repairs the managed Codex runtime when needed, then returns the command. Errors:
// "Quillbay's managed Codex runtime could not be installed or repaired: {} Open Runtime Health and
// retry.", "Could not resolve Quillbay executable for Codex adapter: {}".
Result<AdapterCommand> codex_adapter_command(const managed_runtime::InstallSite& site);
Result<AdapterCommand> codex_adapter_command(const app::AppHandle& app);

}  // namespace runtime_scripts
