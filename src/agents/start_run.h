// Starting a run: checks the repository and the login profile, plans the run's worktree and
// branch, admits the run into the run ledger exactly once, points the MCP context at the run,
// starts its lifecycle thread (lifecycle.h) and answers at once, before the adapter child exists.
//
// A repeated start of the same run for the same node is answered from the ledger without starting
// anything; a run id bound to another node, and another run for a node that already has a row, are
// refused with the store's texts. The run id and assistant node id must each be one plain path
// component; that is checked first, before anything is recorded or any path formed.
#pragma once

#include "agents/start_records.h"
#include "app/app_handle.h"
#include "common/result.h"

namespace agents {

Result<StartAgentRunResponse> start_agent_run_internal(const app::AppHandle& app, StartAgentRunIntent intent);

}  // namespace agents
