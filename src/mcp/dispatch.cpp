/*
 * Turns one "tools/call" request into a ToolCall and hands it to the handler registered for the
 * tool. Early failures, a handler's own outcome and exceptions it throws all go through the same
 * PendingToolCall, whose callback builds the JSON-RPC response.
 */
#include "mcp/dispatch.h"

#include <exception>

#include "mcp/catalogue.h"
#include "mcp/tool_args.h"

namespace mcp {

using common::Json;

std::shared_ptr<PendingToolCall> handle_tools_call(const ToolTable& tools, const ToolContext& context,
                                                   const app::AppHandle& app,
                                                   const app::McpCaller& caller, Json id,
                                                   const std::optional<Json>& params,
                                                   std::function<void(JsonRpcResponse)> done) {
  // The callback takes its own copy of id, since the original is moved into the ToolCall further
  // down.
  auto pending = std::make_shared<PendingToolCall>([id, done = std::move(done)](ToolOutcome outcome) mutable {
    if (outcome) done(success_response(std::move(id), std::move(*outcome)));
    else done(error_response(std::move(id), outcome.error().code, std::move(outcome.error().message)));
  });

  const Json* name = nullptr;
  if (params && params->is_object())
    if (auto found = params->find("name"); found != params->end() && found->is_string()) name = &*found;
  const std::optional<std::string_view> tool = name ? routed_tool(name->get_ref<const std::string&>()) : std::nullopt;
  if (!tool) {
    pending->finish(std::unexpected(PendingError{kInvalidParams, "Unknown tool"}));
    return pending;
  }
  std::optional<Json> arguments;
  // params can be dereferenced here because a routed tool implies it is an object; a null
  // "arguments" counts as absent.
  if (auto found = params->find("arguments"); found != params->end() && !found->is_null()) arguments = *found;
  std::string call_id = call_id_text(id);
  // The call keeps the name as requested, so "register_artifact" stays in call->name while the
  // handler is looked up as "show_output".
  auto call = std::make_shared<ToolCall>(
      ToolCall{app, std::move(id), std::move(call_id), caller, name->get<std::string>(), std::move(arguments),
               context});

  const ToolHandler* handler = tools.find(*tool);
  if (!handler) {
    pending->finish(std::unexpected(PendingError{kInternalError, "Tool " + call->name + " is not available yet"}));
    return pending;
  }
  try {
    (*handler)(std::move(call), pending);
  } catch (const std::exception& e) {
    pending->finish(std::unexpected(thrown_tool_failure(*tool, e)));
  }
  return pending;
}

}  // namespace mcp
