// The handlers of the routed tools, by name. Each tool family registers its handlers from a file
// of its own, in a function `register_<family>_tools(ToolTable&)` listed once in
// tool_families.cpp; the dispatch (dispatch.h) never changes when a family lands. A routed name
// without a handler is answered -32603 "Tool {name} is not available yet".
//
// A handler reads its own arguments and makes its own checks, in its tool's order, before it does
// any work (for example -32602 "Missing node_id").
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/result.h"
#include "mcp/tool_call.h"

namespace mcp {

// Answers through the pending call whenever it is ready; runs on the server's executor, so it
// must not block (hand blocking work to the blocking pool, and waits to something that calls
// back). A handler that waits releases what it holds in PendingToolCall::on_cancel.
using ToolHandler = std::function<void(std::shared_ptr<const ToolCall>, std::shared_ptr<PendingToolCall>)>;
// Does blocking work (the store, git) and returns the answer; run on the blocking pool.
using BlockingToolHandler = std::function<ToolOutcome(const ToolCall&)>;

// The answer for a handler that threw: -32603 "Tool {name} failed: {what}", where a std::bad_alloc
// says "out of memory" (its own text names nothing).
PendingError thrown_tool_failure(std::string_view tool, const std::exception& thrown);

class ToolTable {
 public:
  void add(std::string_view tool, ToolHandler handler);
  void add_blocking(std::string_view tool, BlockingToolHandler handler);

  // The first refused registration: "`{name}` is not a tool of the catalogue" (the alias
  // "register_artifact" included: it reaches "show_output") or "tool `{name}` is registered twice".
  Status registration_status() const;

  // The handler of a catalogue name; null while the tool's family has not registered it.
  const ToolHandler* find(std::string_view tool) const;

 private:
  std::unordered_map<std::string, ToolHandler> handlers_;
  std::string registration_error_;
};

}  // namespace mcp
