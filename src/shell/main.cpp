// The quillbay executable. The first argument alone chooses the process mode: with exactly
// "--quillbay-codex-adapter" the process is the headless Codex adapter child and never touches
// GTK; otherwise it is the desktop application.
#include <csignal>
#include <cstdio>

#include "codex_adapter/adapter_mode.h"
#include "platform/termination_signals.h"
#include "process/memory_return.h"
#include "process/process_table.h"
#ifdef QUILLBAY_HAS_SHELL
#include "shell/shell.h"
#endif

int main(int argc, char** argv) {
  if (auto code = codex_adapter::maybe_run_from_process_args(argc, argv)) codex_adapter::end_adapter_process(*code);
  // A termination request that comes before the signals are watched waits for the watch, which
  // acts on it, as after a restart.
  termination_signals::hold();
  // A write to an agent child that has gone must fail with EPIPE, never end the application.
  ::signal(SIGPIPE, SIG_IGN);
  // The children this instance starts carry its own mark, not one it inherited.
  process_table::start_instance();
  // Large freed buffers (a long answer's finalisation) go back to the system, not kept resident.
  memory_return::return_large_blocks_promptly();
#ifdef QUILLBAY_HAS_SHELL
  return shell::run_desktop(argc, argv);
#else
  std::fprintf(stderr, "This build has no desktop shell.\n");
  return 1;
#endif
}
