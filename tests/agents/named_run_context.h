// A run context that names only its run, for tests of the run state and its events.
#pragma once

#include <string>
#include <utility>

#include "agents/run_state.h"

namespace run_events_test {

inline agents::AgentRunContext run_context(std::string run_id) {
  agents::AgentRunContext context;
  context.run_id = std::move(run_id);
  return context;
}

}  // namespace run_events_test
