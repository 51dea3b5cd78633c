// The choice of process mode, shared by both executables (quillbay and the quillbay-invoke
// harness), so that a Codex adapter command line formed by either one starts a working child.
#pragma once

#include <optional>

namespace codex_adapter {

// When the first argument is exactly "--quillbay-codex-adapter", runs the process as the headless
// Codex adapter and returns its exit code; otherwise returns none and the caller goes on with its
// own mode. Adapter mode opens no window, store or log.
std::optional<int> maybe_run_from_process_args(int argc, char** argv);

}  // namespace codex_adapter
