#include "runtime_env/adapter_invocations.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/file_io.h"
#include "common/os_error.h"
#include "common/provider.h"
#include "process/path_text.h"
#include "process/runtime_scripts.h"
#include "runtime_env/components.h"

namespace managed_runtime {

namespace fs = std::filesystem;

namespace {
constexpr const common::ProviderFacts& kClaude = common::provider_facts(common::Provider::claude);
constexpr const common::ProviderFacts& kOpenCode = common::provider_facts(common::Provider::opencode);
}  // namespace

std::string framed_install_error(std::string_view label, std::string_view error) {
  return "Quillbay's managed " + std::string(label) + " runtime could not be installed or repaired: " +
         std::string(error) + " Open Runtime Health and retry.";
}

Status stage_file_into(const fs::path& source, const fs::path& dir, std::string_view name) {
  std::string content = TRY(common::read_file_bytes(source));
  std::string pattern = (dir / ".tmpXXXXXX").native();
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return fail(common::last_os_error_text());
  auto abandon = [&](std::string error) -> Status {
    ::close(fd);
    ::unlink(pattern.c_str());
    return fail(std::move(error));
  };
  std::string_view rest = content;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return abandon(common::last_os_error_text());
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::fchmod(fd, 0644) != 0) return abandon(common::last_os_error_text());
  if (::close(fd) != 0) {
    std::string error = common::last_os_error_text();
    ::unlink(pattern.c_str());
    return fail(error);
  }
  if (::rename(pattern.c_str(), (dir / name).c_str()) != 0) {
    std::string error = common::last_os_error_text();
    ::unlink(pattern.c_str());
    return fail(error);
  }
  return {};
}

Result<std::string> node_program(const InstallSite& site) {
  auto dir = ensure_component(site, "node");
  if (!dir) return fail(framed_install_error("Node", dir.error()));
  return path_text::lossy(*dir / "bin" / "node");
}

Result<AdapterInvocation> claude_adapter_invocation(const InstallSite& site, const fs::path& resource_dir,
                                                    const std::optional<fs::path>& dev_scripts_dir) {
  fs::path adapter =
      TRY(runtime_scripts::runtime_script_path_in(resource_dir, dev_scripts_dir, kClaude.adapter_script));
  fs::path prompt = TRY(runtime_scripts::runtime_script_path_in(resource_dir, dev_scripts_dir, "ai-label-prompt.txt"));
  auto dir = ensure_component(site, kClaude.runtime_component);
  if (!dir) return fail(framed_install_error("Claude SDK", dir.error()));
  if (auto staged = stage_file_into(adapter, *dir, kClaude.adapter_script); !staged)
    return fail("Could not stage Claude adapter into " + path_text::lossy(*dir) + ": " + staged.error());
  if (auto staged = stage_file_into(prompt, *dir, "ai-label-prompt.txt"); !staged)
    return fail("Could not stage Claude adapter prompt into " + path_text::lossy(*dir) + ": " + staged.error());
  std::string node = TRY(node_program(site));
  return AdapterInvocation{std::move(node), *dir / kClaude.adapter_script, std::nullopt};
}

Result<AdapterInvocation> opencode_adapter_invocation(const InstallSite& site, const fs::path& resource_dir,
                                                      const std::optional<fs::path>& dev_scripts_dir) {
  fs::path adapter =
      TRY(runtime_scripts::runtime_script_path_in(resource_dir, dev_scripts_dir, kOpenCode.adapter_script));
  std::optional<fs::path> installed = TRY(installed_component_dir(site, kOpenCode.runtime_component));
  fs::path dir;
  if (installed) {
    dir = *installed;
  } else {
    if (!platform_archive(*site.manifest, kOpenCode.runtime_component))
      return fail(framed_install_error("OpenCode", "the runtime archive is not published"));
    auto ensured = ensure_component(site, kOpenCode.runtime_component);
    if (!ensured) return fail(framed_install_error("OpenCode", ensured.error()));
    dir = *ensured;
  }
  if (auto staged = stage_file_into(adapter, dir, kOpenCode.adapter_script); !staged)
    return fail("Could not stage OpenCode adapter into " + path_text::lossy(dir) + ": " + staged.error());
  std::string opencode = path_text::lossy(dir / "bin" / "opencode");
  std::string node = TRY(node_program(site));
  return AdapterInvocation{std::move(node), dir / kOpenCode.adapter_script, std::move(opencode)};
}

Result<std::string> node_program(const app::AppHandle& app) {
  auto site = install_site(app);
  if (!site) return fail(framed_install_error("Node", site.error()));
  return node_program(*site);
}

Result<AdapterInvocation> claude_adapter_invocation(const app::AppHandle& app) {
  // The scripts are resolved before anything else, so a missing script fails before any download.
  TRY(runtime_scripts::runtime_script_path(app.dirs(), kClaude.adapter_script));
  TRY(runtime_scripts::runtime_script_path(app.dirs(), "ai-label-prompt.txt"));
  auto site = install_site(app);
  if (!site) return fail(framed_install_error("Claude SDK", site.error()));
  return claude_adapter_invocation(*site, app.dirs().resource_dir, runtime_scripts::dev_scripts_dir());
}

Result<AdapterInvocation> opencode_adapter_invocation(const app::AppHandle& app) {
  TRY(runtime_scripts::runtime_script_path(app.dirs(), kOpenCode.adapter_script));
  auto site = TRY(install_site(app));
  return opencode_adapter_invocation(site, app.dirs().resource_dir, runtime_scripts::dev_scripts_dir());
}

fs::path codex_binary_path(const fs::path& codex_install_dir) { return codex_install_dir / "bin" / "codex"; }

Result<fs::path> claude_binary_path(const fs::path& claude_install_dir) {
  return claude_install_dir / std::string(TRY(claude_native_executable_relative_path(kPlatformKey)));
}

}  // namespace managed_runtime
