// What the MCP tools use of the application, handed to each call: the store they read and write.
// It is taken from the handle once, when the call is dispatched, so a tool never looks the store
// up by type. The handle stays on the call only for the entry points of other subsystems a tool
// calls into (thread control, agent events, the blocking pool).
#pragma once

#include <memory>

namespace app {
class AppHandle;
}
namespace db {
class Store;
}

namespace mcp {

struct ToolContext {
  std::shared_ptr<db::Store> store;  // null when the application has no store
};

// The application's managed store, as it is now.
ToolContext tool_context_of(const app::AppHandle& app);

}  // namespace mcp
