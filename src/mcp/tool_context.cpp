/*
 * Builds a context with only the store; the rest stays null.
 */
#include "mcp/tool_context.h"

#include "app/app_handle.h"
#include "db/store.h"

namespace mcp {

ToolContext tool_context_of(const app::AppHandle& app) { return ToolContext{app.try_state<db::Store>()}; }

}  // namespace mcp
