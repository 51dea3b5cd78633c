/*
 * Routes an adapter process from its command line to one mode and turns the outcome into an exit
 * code. The entry point checks the mode flag, run_adapter peels off the managed path, and run
 * parses the rest and picks the mode. Errors travel up as AdapterResult and are reported at the
 * top, except a rate-limit read failure, which run writes to standard error itself.
 */
#include "codex_adapter/adapter_mode.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "codex_adapter/output.h"
#include "codex_adapter/probes.h"

namespace codex_adapter {

namespace {

AdapterResult<int> run_adapter(const std::vector<std::string>& after_mode_flag) {
  if (after_mode_flag.size() < 2 || after_mode_flag[0] != "--quillbay-managed-codex-bin")
    return adapter_fail("codex_cli_missing", "Quillbay did not provide its managed Codex runtime path.");
  std::vector<std::string> rest(after_mode_flag.begin() + 2, after_mode_flag.end());
  return run(rest, after_mode_flag[1]);
}

}  // namespace

AdapterResult<int> run(const std::vector<std::string>& arguments, const std::string& managed_codex_path) {
  const AdapterArgs args = ADAPTER_TRY(parse_adapter_args(arguments));
  // The test order settles which mode runs when several flags are given: readiness, then rate
  // limits, then the model list.
  if (args.readiness_check) {
    emit(readiness_record(managed_codex_path));
    return 0;
  }
  if (args.rate_limits_read) {
    auto limits = read_rate_limits(managed_codex_path);
    if (!limits) {
      std::string text = "Codex rate limit refresh failed: " + limits.error().message + "\n";
      (void)!::write(STDERR_FILENO, text.data(), text.size());
      return 1;
    }
    emit(*limits);
    return 0;
  }
  if (args.list_models) {
    emit(ADAPTER_TRY(list_models(managed_codex_path)));
    return 0;
  }
  return run_turn(args, managed_codex_path);
}

std::optional<int> maybe_run_from_process_args(int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]) != "--quillbay-codex-adapter") return std::nullopt;
  // A reader that goes away must not kill the adapter mid-line: writes then fail and are ignored.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> arguments(argv + 2, argv + argc);
  auto code = run_adapter(arguments);
  if (!code) {
    emit_error_pair(code.error());
    return 1;
  }
  return *code;
}

void end_adapter_process(int code) {
  // _Exit does not promise to flush the standard streams, so buffered output could be lost without
  // these two calls.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace codex_adapter
