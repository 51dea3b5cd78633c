// The page's terminal commands: "create_terminal_session", "write_terminal_session" and
// "resize_terminal_session" (asynchronous: they run on the blocking pool), "acknowledge_terminal_output"
// and "close_terminal_session" (synchronous, short locks only), all served by the managed
// TerminalState; and "get_available_editors" (synchronous, never fails).
#pragma once

#include "ipc/command_registry.h"

namespace terminal {

void register_terminal_commands(command_registry::CommandTable& table);

}  // namespace terminal
