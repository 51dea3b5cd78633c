// The page's run-ledger commands: "get_agent_run_ledger" and "replay_agent_run_events", both
// synchronous and served by the managed store.
#pragma once

#include "ipc/command_registry.h"

namespace db {

void register_ledger_commands(command_registry::CommandTable& table);

}  // namespace db
