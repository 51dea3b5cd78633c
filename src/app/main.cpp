// The quillbay executable. The first argument alone chooses the process mode: with exactly
// "--quillbay-codex-adapter" the process is the headless Codex adapter child and never touches
// GTK; otherwise it is the desktop application.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "common/json.h"
#ifdef QUILLBAY_HAS_SHELL
#include "platform/gtk/shell.h"
#endif

namespace {

int64_t unix_millis() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return ms.count() < 0 ? 0 : ms.count();
}

void emit_line(const common::Json& line) {
  std::string text = common::to_compact(line);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Until the adapter itself is part of the build, adapter mode reports the managed Codex runtime as
// not provided, with the adapter's error pair and exit code 1.
int run_codex_adapter() {
  const std::string code = "codex_cli_missing";
  const std::string message = "Quillbay did not provide its managed Codex runtime path.";
  emit_line(common::Json{{"type", "error"},
                         {"content", "Codex adapter failed: " + message},
                         {"provider_error_code", code},
                         {"timestamp", unix_millis()}});
  emit_line(common::Json{{"type", "provider_stop"},
                         {"provider_stop_reason", "error"},
                         {"provider_status", "failed"},
                         {"final_content", ""},
                         {"provider_thread_id", nullptr},
                         {"provider_turn_id", nullptr},
                         {"timestamp", unix_millis()}});
  return 1;
}

std::optional<int> maybe_run_codex_adapter_from_process_args(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--quillbay-codex-adapter") == 0) return run_codex_adapter();
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto code = maybe_run_codex_adapter_from_process_args(argc, argv)) return *code;
#ifdef QUILLBAY_HAS_SHELL
  return shell::run_desktop(argc, argv);
#else
  std::fprintf(stderr, "This build has no desktop shell.\n");
  return 1;
#endif
}
