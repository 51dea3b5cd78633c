// The environment of every agent child and merge-review runner: tool scratch, temporary and build
// output go to a private sandbox per agent; package-manager and browser downloads go to caches
// shared by all agents; optionally, guard shims placed first on PATH refuse package-manager
// commands that would change the project's dependencies.
//
// Layout: <sandbox root>/<worktree name>/<agent id>, the sandbox root being
// $QUILLBAY_AGENT_SANDBOX_ROOT or <user cache dir>/quillbay/agents; the shared caches under
// $QUILLBAY_SHARED_CACHE_ROOT or <user cache dir>/quillbay/shared (either variable empty or blank
// counts as unset, never as the working directory); the shims in
// ~/.quillbay/runtime/command-guards/bin. Nothing is cached: the roots are read on every use.
#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "platform/app_dirs.h"
#include "process/child_process.h"

namespace command_guards {

// The commands a guard shim intercepts, in the order the shims are written.
inline constexpr std::array<std::string_view, 9> kGuardedCommands = {"npm", "pnpm",   "yarn", "bun", "pip",
                                                                     "pip3", "poetry", "uv",   "cargo"};

// What the agent command environment needs of the repository's worktree settings. Callers fill it
// from the repository's ".quillbay/config.json" ("worktree"."blockDependencyMutationCommands",
// true when unset); this module reads nothing of the repository itself.
struct GuardSettings {
  bool block_dependency_mutation_commands = true;
};

struct AgentRuntimeLayout {
  std::filesystem::path sandbox_dir;           // sandbox root / worktree segment / agent segment
  std::vector<std::filesystem::path> dirs;     // created in order before the child starts
  std::map<std::string, std::string> env;      // set on the child
};

// (agent sandbox root, shared cache root).
std::pair<std::filesystem::path, std::filesystem::path> runtime_roots();

// Keeps ASCII letters, digits, "_", "-" and "."; each run of other characters becomes one "-";
// leading and trailing "-" are dropped. An empty result, or one made only of dots (which would name
// the folder itself or its parent), becomes "unknown".
std::string sanitize_sandbox_segment(std::string_view text);

// The sanitised last component of the worktree path, "unknown-worktree" when there is none.
std::string worktree_segment(const std::filesystem::path& worktree_path);

// The layout of one agent's environment (the variables every agent child gets). Creates nothing.
AgentRuntimeLayout agent_runtime_layout(std::string_view agent_id, const std::filesystem::path& worktree_path);

// Sets env[name] to the path's text and appends the path to dirs.
void insert_path_var(std::map<std::string, std::string>& env, std::vector<std::filesystem::path>& dirs,
                     const std::string& name, const std::filesystem::path& path);

// Creates every directory of the layout, in order, then sets every variable on the command. A
// failure ("Failed to create agent runtime dir {quoted path}: {os error}") leaves the command
// untouched.
Status apply_runtime_layout(child_process::Command& command, const AgentRuntimeLayout& layout);

// The layout alone, PATH untouched: for runs with full access, which get no guards.
Status apply_agent_runtime_layout(child_process::Command& command, std::string_view agent_id,
                                  const std::filesystem::path& worktree_path);

// The full preparation: layout, per-agent tool homes, PATH from the tool search path (behind the
// guard folder when the guards are on), QUILLBAY_GUARD_REAL_PATH and, with guards,
// QUILLBAY_PACKAGE_MANAGER_GUARD naming the guard script (found through dirs' resource folder).
Status apply_agent_command_env_with_config(child_process::Command& command, const platform::AppDirs& dirs,
                                           std::string_view agent_id, const std::filesystem::path& worktree_path,
                                           const GuardSettings& settings);

// The shim folder under a home directory: home/.quillbay/runtime/command-guards/bin.
std::filesystem::path guard_dir_for_home(const std::filesystem::path& home);

// The content of the shim for one command.
std::string shim_content(std::string_view command_name);

// Creates the guard folder and writes every shim whose content differs, then sets each to 0755.
Status install_guard_shims(const std::filesystem::path& guard_dir);

// Removes the agent's sandbox: its path when it existed, none when it did not. The shared caches
// and the guard folder are never touched.
Result<std::optional<std::filesystem::path>> cleanup_agent_sandbox(std::string_view agent_id,
                                                                   const std::filesystem::path& worktree_path);

// The agent sandbox root as text (the "get_agent_sandbox_root" command).
std::string get_agent_sandbox_root();

}  // namespace command_guards
