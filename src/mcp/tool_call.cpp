#include "mcp/tool_call.h"

#include "log/logging.h"
#include "mcp/jsonrpc.h"

namespace mcp {

void PendingToolCall::finish(ToolOutcome outcome) {
  Done done;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_ || finished_) return;
    finished_ = true;
    done = std::move(done_);
    cancel_hook_ = nullptr;
  }
  done(std::move(outcome));
}

void PendingToolCall::cancel() {
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_ || finished_) return;
    cancelled_ = true;
    hook = std::move(cancel_hook_);
    done_ = nullptr;
  }
  if (hook) hook();
}

bool PendingToolCall::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

bool PendingToolCall::finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

void PendingToolCall::on_cancel(std::function<void()> hook) {
  {
    std::lock_guard lock(mutex_);
    if (!cancelled_) {
      if (!finished_) cancel_hook_ = std::move(hook);
      return;
    }
  }
  if (hook) hook();
}

std::expected<std::string, PendingError> get_workspace_id(const ToolCall& call) {
  const std::optional<std::string>& own = call.caller.workspace_id;
  if (call.arguments && call.arguments->is_object()) {
    auto named = call.arguments->find("workspace_id");
    if (named != call.arguments->end() && named->is_string()) {
      const std::string& id = named->get_ref<const std::string&>();
      logging::backend_log("[MCP] workspace_id from arguments: " + id);
      if (!own || *own != id)
        return std::unexpected(
            PendingError{kInvalidParams, "workspace_id " + id + " is not the calling agent run's workspace."});
      return id;
    }
  }
  if (own && !own->empty()) {
    logging::backend_log("[MCP] workspace_id from the calling run: " + *own);
    return *own;
  }
  logging::backend_log("[MCP] No workspace_id available!");
  return std::unexpected(PendingError{kInvalidParams, "Missing workspace_id"});
}

}  // namespace mcp
