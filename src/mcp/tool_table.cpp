/*
 * Keeps tool handlers by name and wraps blocking ones so that they run on the pool and answer
 * through the pending call. Refused registrations do not stop the set-up: the first message is
 * kept for registration_status().
 */
#include "mcp/tool_table.h"

#include <exception>
#include <new>

#include "app/async_runtime.h"
#include "mcp/catalogue.h"
#include "mcp/jsonrpc.h"

namespace mcp {

PendingError thrown_tool_failure(std::string_view tool, const std::exception& thrown) {
  const std::string what = dynamic_cast<const std::bad_alloc*>(&thrown) ? "out of memory" : thrown.what();
  return PendingError{kInternalError, "Tool " + std::string(tool) + " failed: " + what};
}

void ToolTable::add(std::string_view tool, ToolHandler handler) {
  auto refuse = [&](std::string message) {
    // Later refusals are dropped, so the status names the first one.
    if (registration_error_.empty()) registration_error_ = std::move(message);
  };
  auto routed = routed_tool(tool);
  // An alias routes to a different name, so comparing the two refuses it.
  if (!routed || *routed != tool) return refuse("`" + std::string(tool) + "` is not a tool of the catalogue");
  // emplace leaves an existing entry alone: after a duplicate, the first handler still serves the
  // tool.
  if (!handlers_.emplace(std::string(tool), std::move(handler)).second)
    return refuse("tool `" + std::string(tool) + "` is registered twice");
}

void ToolTable::add_blocking(std::string_view tool, BlockingToolHandler handler) {
  add(tool, [handler = std::move(handler)](std::shared_ptr<const ToolCall> call, std::shared_ptr<PendingToolCall> pending) {
    const bool queued = call->app.runtime().spawn_blocking([handler, call, pending] {
      // The request may have gone away while the job was queued; the work is then skipped.
      if (pending->cancelled()) return;
      try {
        pending->finish(handler(*call));
      } catch (const std::exception& e) {
        pending->finish(std::unexpected(thrown_tool_failure(call->name, e)));
      }
    });
    // The job will not run, so the answer has to come from here.
    if (!queued) pending->finish(std::unexpected(PendingError{kInternalError, "The application is shutting down."}));
  });
}

Status ToolTable::registration_status() const {
  if (!registration_error_.empty()) return fail(registration_error_);
  return {};
}

const ToolHandler* ToolTable::find(std::string_view tool) const {
  auto found = handlers_.find(std::string(tool));
  return found == handlers_.end() ? nullptr : &found->second;
}

}  // namespace mcp
