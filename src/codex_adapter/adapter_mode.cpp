#include "codex_adapter/adapter_mode.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/json.h"

namespace codex_adapter {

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

}  // namespace

std::optional<int> maybe_run_from_process_args(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--quillbay-codex-adapter") == 0) return run_codex_adapter();
  return std::nullopt;
}

}  // namespace codex_adapter
