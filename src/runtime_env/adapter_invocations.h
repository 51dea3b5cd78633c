// What starts the node adapter children and the vendors' own executables from the managed
// installs: the managed node program, the staged Claude and OpenCode adapter scripts with the
// program that runs them, and the Codex and Claude executables inside their installs. The node
// program and the two invocations install what they need first (ensure_component); the two binary
// paths only compose paths inside an install directory the caller already has.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_handle.h"
#include "common/result.h"
#include "runtime_env/managed_runtime.h"

namespace managed_runtime {

// A node adapter child: the node program, the staged adapter script and, for OpenCode, the
// OpenCode executable (all as text, invalid UTF-8 replaced).
struct AdapterInvocation {
  std::string node_program;
  std::filesystem::path adapter_script;
  std::optional<std::string> opencode_program;
};

// "Quillbay's managed {label} runtime could not be installed or repaired: {error} Open Runtime
// Health and retry."
std::string framed_install_error(std::string_view label, std::string_view error);

// {node install}/bin/node, installing node first; errors framed with "Node".
Result<std::string> node_program(const InstallSite& site);

// Resolves both Claude scripts, installs claude-sdk (framed "Claude SDK"), stages
// "claude-agent-sdk-adapter.mjs" and "ai-label-prompt.txt" into it ("Could not stage Claude adapter
// into {dir}: {}", "Could not stage Claude adapter prompt into {dir}: {}"), then the node program.
Result<AdapterInvocation> claude_adapter_invocation(const InstallSite& site, const std::filesystem::path& resource_dir,
                                                    const std::optional<std::filesystem::path>& dev_scripts_dir);

// Resolves the OpenCode script, checks (unframed errors) and installs opencode (framed "OpenCode";
// "the runtime archive is not published" when the archive lookup fails), stages
// "opencode-agent-sdk-adapter.mjs" ("Could not stage OpenCode adapter into {dir}: {}"), then the
// node program.
Result<AdapterInvocation> opencode_adapter_invocation(const InstallSite& site, const std::filesystem::path& resource_dir,
                                                      const std::optional<std::filesystem::path>& dev_scripts_dir);

// The same for the running application (its install site, resource directory and scripts folder).
Result<std::string> node_program(const app::AppHandle& app);
Result<AdapterInvocation> claude_adapter_invocation(const app::AppHandle& app);
Result<AdapterInvocation> opencode_adapter_invocation(const app::AppHandle& app);

// {codex install}/bin/codex; no install, no existence check.
std::filesystem::path codex_binary_path(const std::filesystem::path& codex_install_dir);

// {claude-sdk install} joined with the native Claude executable of this platform.
Result<std::filesystem::path> claude_binary_path(const std::filesystem::path& claude_install_dir);

// Copies source to dir/name through a temporary file in dir renamed into place, so a child started
// at the same moment never reads a partly written copy.
Status stage_file_into(const std::filesystem::path& source, const std::filesystem::path& dir, std::string_view name);

}  // namespace managed_runtime
