/*
 * Settles which workspace a call works in and logs which source supplied it, or that none did.
 */
#include "mcp/tool_call.h"

#include "log/logging.h"
#include "mcp/jsonrpc.h"

namespace mcp {

std::expected<std::string, PendingError> get_workspace_id(const ToolCall& call) {
  const std::optional<std::string>& own = call.caller.workspace_id;
  if (call.arguments && call.arguments->is_object()) {
    auto named = call.arguments->find("workspace_id");
    // Only the type is tested, so "workspace_id": "" is returned as it is and does not fall back
    // to the caller's workspace.
    if (named != call.arguments->end() && named->is_string()) {
      const std::string& id = named->get_ref<const std::string&>();
      logging::backend_log("[MCP] workspace_id from arguments: " + id);
      return id;
    }
  }
  // An empty workspace on the caller counts as none.
  if (own && !own->empty()) {
    logging::backend_log("[MCP] workspace_id from the calling run: " + *own);
    return *own;
  }
  logging::backend_log("[MCP] No workspace_id available!");
  return std::unexpected(PendingError{kInvalidParams, "Missing workspace_id"});
}

}  // namespace mcp
