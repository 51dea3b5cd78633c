// The application's command table: every subsystem's commands, in the page's registration order.
#pragma once

#include <span>
#include <string_view>

#include "ipc/command_registry.h"

namespace app_setup {

struct CommandOrderEntry {
  std::string_view name;
  command_registry::Mode mode;
};

// The 133 command names of the page in registration order, with their modes.
std::span<const CommandOrderEntry> command_order();

// Builds the table from every subsystem: each registers its commands (signature and glue) and its
// typed events, and the commands of subsystems not built yet are declared by their signatures
// (not_built_commands.h). Ordered as command_order() lists them. Fails with the first refused
// registration (see CommandTable::add) or the first command of the list without a signature.
Result<command_registry::CommandTable> build_command_table();

// The registered table in command_order()'s order (the commands it does not list follow, in their
// order). Fails when a listed command has no signature or is registered in the other mode.
Result<command_registry::CommandTable> in_command_order(const command_registry::CommandTable& registered);

}  // namespace app_setup
