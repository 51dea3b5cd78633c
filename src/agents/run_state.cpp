/*
 * Moves a run's context into a fresh state whose last event time starts at its creation, then
 * wraps it in the mutex cell threads share.
 */
#include "agents/run_state.h"

#include <algorithm>

namespace agents {

AgentRunState::AgentRunState(AgentRunContext context_in, int64_t created_at_unix_millis)
    : context(std::move(context_in)), last_event_at_ms(std::max<int64_t>(created_at_unix_millis, 0)) {}

SharedRunState make_shared_run_state(AgentRunContext context, int64_t created_at_unix_millis) {
  return std::make_shared<RunStateCell>(AgentRunState(std::move(context), created_at_unix_millis));
}

}  // namespace agents
