/*
 * Lets the page set the auth token and workspace id on the managed MCP context and ask for the
 * server's URL. Both setters fail when no context is managed.
 */
#include "commands/glue.h"

#include <string>

#include "app/mcp_context.h"

namespace page_commands {

void register_mcp_commands(command_registry::CommandTable& table) {
  table.add(command("set_mcp_auth_token", Mode::sync).arg<std::string>("token").returns<void>(),
            [](Call& call, std::string token) -> Reply {
              auto context = TRY(call.state<app::McpContext>("mcp_context"));
              TRY(context->set_auth_token(token));
              return command_registry::reply_null();
            });
  table.add(command("set_mcp_workspace_id", Mode::sync).arg<std::string>("workspace_id").returns<void>(),
            [](Call& call, std::string workspace_id) -> Reply {
              auto context = TRY(call.state<app::McpContext>("mcp_context"));
              TRY(context->set_workspace_id(workspace_id));
              return command_registry::reply_null();
            });
  // Declared never_fails, so the handler must stay without TRY or lookups that can fail; it asks
  // the app directly, not the context.
  table.add(command("get_mcp_server_url", Mode::sync).returns<std::string>().never_fails(),
            [](Call& call) -> Reply { return OrderedJson(app::mcp_server_url(call.app())); });
}

}  // namespace page_commands
