/*
 * Gathers the three managed objects in one lookup and returns them as shared pointers, each
 * possibly null.
 */
#include "agents/run_deps.h"

#include "agents/agent_state.h"
#include "agents/run_services.h"
#include "app/app_handle.h"
#include "db/store.h"

namespace agents {

RunDeps run_deps_of(const app::AppHandle& app) {
  return RunDeps{app.try_state<db::Store>(), app.try_state<AgentState>(), app.try_state<RunServices>()};
}

}  // namespace agents
