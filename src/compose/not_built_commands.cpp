/*
 * Declares no command and lists no record, leaving the table untouched.
 */
#include "compose/not_built_commands.h"

namespace app_setup {

std::span<const NotBuiltRecord> not_built_records() { return {}; }

void declare_not_built_commands(command_registry::CommandTable&) {}

}  // namespace app_setup
