// What every file of the page's command glue works with: the registry's declaration and call types,
// named in this namespace once.
#pragma once

#include "commands/page_commands.h"
#include "ipc/command_registry.h"

namespace page_commands {

using command_registry::Call;
using command_registry::command;
using command_registry::Mode;
using command_registry::OrderedJson;
using command_registry::Reply;

}  // namespace page_commands
