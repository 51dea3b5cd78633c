#include "runtime_env/components.h"

#include <array>
#include <string>

#include "runtime_env/runtime_manifest.h"

namespace managed_runtime {

namespace {

constexpr std::string_view kClaudeLinuxExecutable = "node_modules/@anthropic-ai/claude-agent-sdk-linux-x64/claude";
constexpr std::string_view kClaudeDarwinExecutable = "node_modules/@anthropic-ai/claude-agent-sdk-darwin-arm64/claude";

constexpr std::array<std::string_view, 2> kClaudeStaged = {"ai-label-prompt.txt", "claude-agent-sdk-adapter.mjs"};
constexpr std::array<std::string_view, 1> kOpencodeStaged = {"opencode-agent-sdk-adapter.mjs"};

constexpr std::array<RequiredFile, 1> kNodeRequired = {{{"bin/node", true}}};
constexpr std::array<RequiredFile, 1> kCodexRequired = {{{"bin/codex", true}}};
constexpr std::array<RequiredFile, 4> kOpencodeRequired = {{
    {"bin/opencode", true},
    {"bin/rg", true},
    {"node_modules/@opencode-ai/sdk/package.json", false},
    {"node_modules/@opencode-ai/sdk/dist/index.js", false},
}};
// This build runs on linux-x86_64, so the native executable is the linux-x64 package's.
constexpr std::array<RequiredFile, 2> kClaudeRequired = {{
    {"node_modules/@anthropic-ai/claude-agent-sdk/sdk.mjs", false},
    {kClaudeLinuxExecutable, true},
}};

const std::array<ComponentInfo, 4> kComponents = {{
    {"node", "Node", "Node runtime", {}, kNodeRequired},
    {"claude-sdk", "Claude SDK", "Claude runtime", kClaudeStaged, kClaudeRequired},
    {"codex", "Codex", "Codex CLI", {}, kCodexRequired},
    {"opencode", "OpenCode", "OpenCode runtime", kOpencodeStaged, kOpencodeRequired},
}};

static_assert(kPlatformKey == "linux-x86_64", "the Claude required files name the linux-x64 package");

}  // namespace

std::span<const ComponentInfo> components() { return kComponents; }

const ComponentInfo* find_component(std::string_view name) {
  for (const auto& c : kComponents)
    if (c.name == name) return &c;
  return nullptr;
}

Result<std::string_view> claude_native_executable_relative_path(std::string_view platform_key) {
  if (platform_key == "darwin-aarch64") return kClaudeDarwinExecutable;
  if (platform_key == "linux-x86_64") return kClaudeLinuxExecutable;
  return fail("Unsupported Claude runtime platform: " + std::string(platform_key));
}

}  // namespace managed_runtime
