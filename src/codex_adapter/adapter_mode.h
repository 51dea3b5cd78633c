// The choice of process mode, shared by both executables (quillbay and the quillbay-invoke
// harness), so that a Codex adapter command line formed by either one starts a working child.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "codex_adapter/adapter_args.h"
#include "codex_adapter/adapter_error.h"

namespace codex_adapter {

// When the first argument is exactly "--quillbay-codex-adapter", runs the process as the headless
// Codex adapter and returns its exit code; otherwise returns none and the caller goes on with its
// own mode. Adapter mode opens no window, store or log. The managed Codex path must follow as
// "--quillbay-managed-codex-bin PATH"; without it the error pair ("codex_cli_missing") and 1.
// An adapter error is reported as the error pair with exit code 1.
std::optional<int> maybe_run_from_process_args(int argc, char** argv);

// Ends an adapter process with its code: standard streams flushed, then _exit, so no static
// destructor runs while a child's reader may still be running.
[[noreturn]] void end_adapter_process(int code);

// The adapter with the arguments after the managed path: parses them and runs the chosen mode
// (readiness, rate limits, model list, else the turn). The rate-limit read reports its own
// failure on standard error ("Codex rate limit refresh failed: {message}") and returns 1.
AdapterResult<int> run(const std::vector<std::string>& arguments, const std::string& managed_codex_path);

// The turn mode: start-up and sign-in check, provider thread, turn/start, the notification loop
// and the completion step. Returns the turn's exit code (0 for a completed turn, 1 for any other
// status or a provider-thread reuse failure), or the error that ended it.
AdapterResult<int> run_turn(const AdapterArgs& args, const std::string& managed_codex_path);

}  // namespace codex_adapter
