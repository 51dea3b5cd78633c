#include "runtime_env/codex_adapter_command.h"

#include <unistd.h>

#include <climits>

#include "common/os_error.h"
#include "process/path_text.h"
#include "runtime_env/adapter_invocations.h"

namespace runtime_scripts {

namespace {

Result<std::string> running_executable() {
  char buffer[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  if (n < 0) return fail(common::last_os_error_text());
  if (static_cast<size_t>(n) >= sizeof buffer) return fail(common::os_error_text(ENAMETOOLONG));
  return path_text::lossy(std::string(buffer, static_cast<size_t>(n)));
}

}  // namespace

Result<AdapterCommand> codex_adapter_command(const managed_runtime::InstallSite& site) {
  auto dir = managed_runtime::ensure_component(site, "codex");
  if (!dir) return fail(managed_runtime::framed_install_error("Codex", dir.error()));
  std::string codex = path_text::lossy(managed_runtime::codex_binary_path(*dir));
  auto exe = running_executable();
  if (!exe) return fail("Could not resolve Quillbay executable for Codex adapter: " + exe.error());
  return AdapterCommand{*exe, {"--quillbay-codex-adapter", "--quillbay-managed-codex-bin", codex}};
}

Result<AdapterCommand> codex_adapter_command(const app::AppHandle& app) {
  auto site = managed_runtime::install_site(app);
  if (!site) return fail(managed_runtime::framed_install_error("Codex", site.error()));
  return codex_adapter_command(*site);
}

}  // namespace runtime_scripts
