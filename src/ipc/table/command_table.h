// The application's command table: every subsystem's commands, in the page's registration order.
#pragma once

#include <span>
#include <string_view>

#include "ipc/command_registry.h"

namespace ipc {

struct CommandOrderEntry {
  std::string_view name;
  command_registry::Mode mode;
};

// The 133 command names of the page in registration order, with their modes.
std::span<const CommandOrderEntry> command_order();

// Builds the table from every subsystem that has landed, ordered as command_order() lists them.
// Fails with the first refused registration (see CommandTable::add).
Result<command_registry::CommandTable> build_command_table();

}  // namespace ipc
