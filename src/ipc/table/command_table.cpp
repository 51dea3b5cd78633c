/*
 * Assembles the application's command table in two passes. The subsystems first register into a
 * temporary table in whatever order they are called here; once that has succeeded, the commands
 * are sorted by their place in the page's order list and a second table is filled from the sorted
 * sequence. The order of the register calls therefore matters only for commands the list does not
 * name.
 */
#include "ipc/table/command_table.h"

#include <algorithm>
#include <unordered_map>

#include "agents/commands.h"
#include "agents/control_commands.h"
#include "codex_adapter/commands.h"
#include "diagnostics/commands.h"
#include "git/history_commands.h"
#include "git/merge_commands.h"
#include "git/ref_commands.h"
#include "git/repo_setup_commands.h"
#include "git/worktree_config.h"
#include "git/worktree_layout.h"
#include "graph/commands.h"
#include "graph/commit_graph_commands.h"
#include "ipc/builtin_commands.h"
#include "launch/commands.h"
#include "login/commands.h"
#include "merge_review/commands.h"
#include "provider_limits/commands.h"
#include "runtime_model_catalog/commands.h"
#include "runtime_env/commands.h"
#include "settings/commands.h"
#include "sync/auth_commands.h"
#include "terminal/commands.h"

namespace ipc {

using command_registry::Mode;

namespace {
// The included file is pasted in as the array's initializer, so it may hold only entries of a name
// and a mode. An entry's position is its rank in build_command_table, so moving a line there moves
// the command.
constexpr CommandOrderEntry kCommandOrder[] = {
#include "ipc/table/command_order.inc"
};
}  // namespace

// The span views a static array and stays valid for the whole run.
std::span<const CommandOrderEntry> command_order() { return kCommandOrder; }

Result<command_registry::CommandTable> build_command_table() {
  command_registry::CommandTable registered;
  // Each subsystem adds the glue of the commands it serves.
  diagnostics::register_diagnostics_commands(registered);
  register_builtin_commands(registered);
  agents::register_agents_commands(registered);
  agents::register_agent_control_commands(registered);
  graph::register_graph_commands(registered);
  settings::register_settings_commands(registered);
  worktree_config::register_worktree_config_commands(registered);
  git_workspace::register_worktree_layout_commands(registered);
  git_workspace::register_git_history_commands(registered);
  git_workspace::register_repo_setup_commands(registered);
  runtime_readiness::register_runtime_env_commands(registered);
  git_workspace::register_git_ref_commands(registered);
  git_workspace::register_git_merge_commands(registered);
  merge_review::register_merge_review_commands(registered);
  codex_adapter::register_codex_adapter_commands(registered);
  launch::register_launch_commands(registered);
  login_profiles::register_login_commands(registered);
  runtime_readiness::register_provider_limits_commands(registered);
  runtime_model_catalog::register_runtime_model_catalog_commands(registered);
  graph::register_commit_graph_commands(registered);
  auth_callback::register_auth_callback_commands(registered);
  terminal::register_terminal_commands(registered);

  // None of the calls above has a result that is looked at, so a refused registration shows up
  // only in this status. Checking it before the sort means a failure returns no partly filled
  // table.
  TRY(registered.registration_status());

  std::unordered_map<std::string_view, size_t> rank;
  // If a name is listed twice, emplace keeps the first position. The keys are views of the static
  // list's names.
  for (size_t i = 0; i < std::size(kCommandOrder); ++i) rank.emplace(kCommandOrder[i].name, i);
  std::vector<const command_registry::Command*> sorted;
  // These pointers refer to commands inside the temporary table, so nothing may be registered
  // there until the second table has been filled.
  for (const auto& c : registered.commands()) sorted.push_back(&c);
  // A command missing from the list ranks as SIZE_MAX and goes to the end, and the stable sort
  // keeps such commands in registration order. For example, commands A, B, C and D with ranks 5,
  // none, 2 and none come out as C, A, B, D.
  std::stable_sort(sorted.begin(), sorted.end(), [&](auto* a, auto* b) {
    auto ra = rank.count(a->name) ? rank.at(a->name) : SIZE_MAX;
    auto rb = rank.count(b->name) ? rank.at(b->name) : SIZE_MAX;
    return ra < rb;
  });
  command_registry::CommandTable table;
  for (auto* c : sorted) table.add(c->name, c->mode, c->glue);
  return table;
}

}  // namespace ipc
