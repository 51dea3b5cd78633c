/*
 * Registers the orchestration tools and forwards their calls to the thread control service. One
 * handler serves all the names: it obtains a service from the call's app and dependencies, starts
 * the call under the tool's name, and finishes the pending call when the answer arrives.
 * Cancellation runs the other way, from the pending call to the service's.
 */
#include "mcp/orchestration_tools.h"

#include <array>
#include <string_view>

#include "thread_control/thread_control_service.h"
#include "mcp/tool_args.h"
#include "mcp/tool_errors.h"

namespace mcp {

using common::Json;

namespace {

constexpr std::array<std::string_view, 5> kOrchestrationTools{"spawn_thread", "send_message", "wait_for_agents",
                                                              "show_thread", "stop_agent"};

void handle_thread_control_tool(std::string_view tool, const std::shared_ptr<const ToolCall>& call,
                                const std::shared_ptr<PendingToolCall>& pending) {
  const auto& deps = call->context.thread_control;
  auto service =
      thread_control::ThreadControlService::from(call->app, deps ? *deps : thread_control::ThreadControlDeps{});
  // Nothing has been started yet, so the pending call is finished at once and needs no cancel
  // hook.
  if (!service) return pending->finish(std::unexpected(PendingError{kThreadControlFailed, service.error()}));
  auto answered = service->call(call->call_id, call->caller.node_id, call->arguments_or_empty(), std::string(tool),
                                [pending](Result<Json> answer) {
                                  if (!answer)
                                    return pending->finish(
                                        std::unexpected(PendingError{kThreadControlFailed, std::move(answer).error()}));
                                  pending->finish(tool_text_result(common::to_pretty(*answer)));
                                });
  // The request went away: drop the service's call too (a wait unparks and lets go of its hold).
  pending->on_cancel([answered] { answered->cancel(); });
}

}  // namespace

void register_orchestration_tools(ToolTable& table) {
  // Each handler captures its name as a view; the views point at string literals, so they stay
  // valid however long the table keeps the handlers.
  for (std::string_view tool : kOrchestrationTools)
    table.add(tool, [tool](std::shared_ptr<const ToolCall> call, std::shared_ptr<PendingToolCall> pending) {
      handle_thread_control_tool(tool, call, pending);
    });
}

}  // namespace mcp
