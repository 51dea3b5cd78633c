// What a run's supervision uses of the application beside its clock and event sink: the store, the
// run registry and the run services. They are taken from the handle once, by whoever starts the
// work, and handed to the run's start, its output handlers, its event path and its finalisation,
// so that no event looks them up. Any may be null (an application without a store, a run registry
// or its own run services): events are then not journalled, no registry is told of them, or the
// default run services apply (run_services.h).
#pragma once

#include <memory>

namespace app {
class AppHandle;
}
namespace db {
class Store;
}

namespace agents {

class AgentState;
struct RunServices;

struct RunDeps {
  std::shared_ptr<db::Store> store;
  std::shared_ptr<AgentState> registry;
  std::shared_ptr<RunServices> services;
};

// The application's managed store, run registry and run services, as they are now.
RunDeps run_deps_of(const app::AppHandle& app);

}  // namespace agents
