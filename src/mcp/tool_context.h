// What the MCP tools use of the application, handed to each call: the store they read and write,
// what thread control works with for the orchestration tools, and the run registry. The set-up builds it once and
// hands it to the server, so a tool never looks either up by type. The handle stays on the call only
// for its runtime, its directories and the entry points of other subsystems a tool calls into (agent
// events, the thread-control service).
#pragma once

#include <memory>

namespace agents {
class AgentState;
}
namespace db {
class Store;
}
namespace thread_control {
struct ThreadControlDeps;
}

namespace mcp {

struct ToolContext {
  std::shared_ptr<db::Store> store;  // null when the application has no store
  // null: the orchestration tools fail as thread control does without a store
  std::shared_ptr<const thread_control::ThreadControlDeps> thread_control = nullptr;
  // The run registry an event a tool makes is folded into (an artifact into its run's live
  // state); null: the event is only emitted.
  std::shared_ptr<agents::AgentState> registry = nullptr;
};

}  // namespace mcp
