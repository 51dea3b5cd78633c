/*
 * Assembles the application's command table and checks it before use. build_command_table lets
 * each subsystem register into a first table, adds declarations for commands that are not built,
 * and passes the result to in_command_order. That function copies everything it needs into a
 * second table, with the commands of kCommandOrder first and in that order. Registration errors, a
 * listed command without a signature, a wrong mode or a clash of exported types make the build
 * fail, so a caller gets either a checked table or an error text.
 */
#include "compose/command_table.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "commands/page_commands.h"
#include "compose/not_built_commands.h"
#include "ipc/builtin_commands.h"
#include "ipc/interface_export.h"

namespace app_setup {

using command_registry::Mode;

namespace {
// Each included row initialises one entry; the name and mode given there are what in_command_order
// holds the registrations to.
constexpr CommandOrderEntry kCommandOrder[] = {
#include "compose/command_order.inc"
};
}  // namespace

// The span points at a constant array that lives as long as the process, so callers may keep it.
std::span<const CommandOrderEntry> command_order() { return kCommandOrder; }

Result<command_registry::CommandTable> build_command_table() {
  command_registry::CommandTable registered;
  // Each subsystem adds the glue of the commands it serves.
  page_commands::register_diagnostics_commands(registered);
  ipc::register_builtin_commands(registered);
  page_commands::register_agents_commands(registered);
  page_commands::register_agent_control_commands(registered);
  page_commands::register_graph_commands(registered);
  page_commands::register_settings_commands(registered);
  page_commands::register_worktree_config_commands(registered);
  page_commands::register_worktree_layout_commands(registered);
  page_commands::register_git_history_commands(registered);
  page_commands::register_repo_setup_commands(registered);
  page_commands::register_runtime_env_commands(registered);
  page_commands::register_git_ref_commands(registered);
  page_commands::register_git_merge_commands(registered);
  page_commands::register_merge_review_commands(registered);
  page_commands::register_codex_adapter_commands(registered);
  page_commands::register_launch_commands(registered);
  page_commands::register_login_commands(registered);
  page_commands::register_provider_limits_commands(registered);
  page_commands::register_runtime_model_catalog_commands(registered);
  page_commands::register_commit_graph_commands(registered);
  page_commands::register_sync_commands(registered);
  page_commands::register_auth_callback_commands(registered);
  page_commands::register_terminal_commands(registered);
  page_commands::register_mcp_commands(registered);

  declare_not_built_commands(registered);

  // The calls above hand back no result here, so their errors are gathered from the table once,
  // before anything is built from it.
  TRY(registered.registration_status());
  auto table = TRY(in_command_order(registered));
  // The interface is built once per process, walking every signature and the records it reaches:
  // two records that claim one module path and name stop the start.
  const command_registry::Interface interface = command_registry::export_interface(table);
  // Only the first error is reported; others show up once that one is resolved.
  if (!interface.types.errors().empty()) return fail(interface.types.errors().front());
  return table;
}

Result<command_registry::CommandTable> in_command_order(const command_registry::CommandTable& registered) {
  // The page's commands in the order the page registers them: each must have a signature, either
  // with its glue or declared while its subsystem is not built; other commands follow.
  command_registry::CommandTable table;
  // Keys and pointers refer to data of registered, which must stay unchanged while this map is in
  // use. For a name declared twice, emplace keeps the first.
  std::unordered_map<std::string_view, const command_registry::Signature*> declared;
  for (const auto& signature : registered.declared()) declared.emplace(signature.name(), &signature);
  std::unordered_set<std::string_view> listed;
  for (const CommandOrderEntry& entry : kCommandOrder) {
    // Remembered so that the second pass below does not add the command again.
    listed.insert(entry.name);
    const command_registry::Signature* signature = nullptr;
    const command_registry::Command* built = registered.find(entry.name);
    if (built) {
      // Stricter than for commands outside the order, which may come without a signature.
      if (!built->signature) return fail("command `" + std::string(entry.name) + "` is registered without its signature");
      signature = &*built->signature;
    }
    // A declaration counts only when no built command has the name; glue wins over a declaration.
    if (auto it = declared.find(entry.name); !built && it != declared.end()) signature = it->second;
    if (!signature) return fail("command `" + std::string(entry.name) + "` has no signature");
    if (signature->mode() != entry.mode)
      return fail("command `" + std::string(entry.name) + "` is registered in the other mode");
    // A command that is only declared still takes its place in the order, without glue.
    if (built) table.add(*built->signature, built->glue);
    else table.declare(*signature);
  }
  // Second pass, for commands that have glue but are not in the order; they keep the sequence in
  // which registered lists them.
  for (const auto& command : registered.commands()) {
    if (listed.count(command.name)) continue;
    if (command.signature) table.add(*command.signature, command.glue);
    else table.add(command.name, command.mode, command.glue);
  }
  // The new table starts empty, so events would be lost if they were not carried over.
  for (const auto& event : registered.events()) table.register_event(event.name, event.payload);
  // The copying is a registration of its own, with its own status to check.
  TRY(table.registration_status());
  return table;
}

}  // namespace app_setup
