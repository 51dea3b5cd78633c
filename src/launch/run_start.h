// What the launch hands to the agent-run start and what it gets back: the agents' own start
// records. The launch holds the start as a function object (RunStarter) so that it does not depend
// on how runs are spawned; the application installs the real start, tests install fakes.
#pragma once

#include <functional>

#include "agents/start_records.h"
#include "common/result.h"

namespace agent_launch {

using agents::AgentRunContext;
using agents::StartAgentRunIntent;
using agents::StartAgentRunResponse;

// Admits the run and starts its lifecycle, or fails with the message the launch reports. The
// intent's repo_path is the workspace's trusted folder, resolved by the launch just before. It is
// called on a blocking thread, with no store transaction open, and must return once the run is
// admitted (not when it ends). A newly admitted run answers pid none and initial_status
// "accepted"; a run id already admitted for the same assistant node answers that run.
using RunStarter = std::function<Result<StartAgentRunResponse>(const StartAgentRunIntent&)>;

}  // namespace agent_launch
