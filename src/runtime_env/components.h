// The four managed runtime components and what this build knows about each: the names users see,
// the files an install must hold, and the files staged into an install after it was verified.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "common/result.h"

namespace managed_runtime {

struct RequiredFile {
  std::string_view path;  // relative to the install directory
  bool executable;        // needs at least one execute bit on the file the path leads to
};

struct ComponentInfo {
  std::string_view name;           // "node", "claude-sdk", "codex", "opencode"
  std::string_view install_label;  // in install errors: "Node", "Claude SDK", "Codex", "OpenCode"
  std::string_view doctor_label;   // in the doctor: "Node runtime", "Claude runtime", ...
  // Files copied into the install after it was verified; the fingerprint leaves them out.
  std::span<const std::string_view> staged_files;
  std::span<const RequiredFile> required_files;
};

// The four components in the doctor's order: node, claude-sdk, codex, opencode.
std::span<const ComponentInfo> components();

// The component of that exact name, none for any other name.
const ComponentInfo* find_component(std::string_view name);

// The native Claude executable inside a claude-sdk install for a platform key:
// node_modules/@anthropic-ai/claude-agent-sdk-linux-x64/claude for "linux-x86_64" (and the
// darwin-arm64 package for "darwin-aarch64"); other keys fail with
// "Unsupported Claude runtime platform: {key}".
Result<std::string_view> claude_native_executable_relative_path(std::string_view platform_key);

}  // namespace managed_runtime
