// What a run's supervision uses of the application beside its clock and event sink: the store and
// the run registry. They are taken from the handle once, when the run starts, and handed to the
// run's output handlers, its event path and its finalisation, so that no event looks them up.
// Either may be null (an application without a store or a run registry): events are then not
// journalled, or no registry is told of them.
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

struct RunDeps {
  std::shared_ptr<db::Store> store;
  std::shared_ptr<AgentState> registry;
};

// The application's managed store and run registry, as they are now.
RunDeps run_deps_of(const app::AppHandle& app);

}  // namespace agents
