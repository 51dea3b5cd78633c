#include "ipc/builtin_commands.h"

namespace ipc {

void register_builtin_commands(command_registry::CommandTable& /*table*/) {
  // Filled as the store, the run registry and the agent sandbox land.
}

}  // namespace ipc
