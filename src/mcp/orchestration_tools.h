// The orchestration tools: "spawn_thread", "send_message", "wait_for_agents", "show_thread" and
// "stop_agent". Each hands the call to thread control (thread_control/thread_control_service.h), which owns
// every rule about threads, launches, access and waiting:
//
//   request id    the JSON-RPC id as text ("7", "abc"); with the caller it keys repeated calls
//   caller node   the assistant node of the run whose secret the request presented, never an
//                 argument; the service refuses a blank one with its own message
//   arguments     a copy of the call's, {} when it had none
//
// The service's answer is the tool's text: pretty JSON, keys sorted. Its failure text is the error
// -32003 unchanged. A call whose request goes away (connection closed, server stopped) cancels the
// service's call, so a "wait_for_agents" releases its subscription and activity hold; while it
// sleeps it holds no thread.
#pragma once

#include "mcp/tool_table.h"

namespace mcp {

void register_orchestration_tools(ToolTable& table);

}  // namespace mcp
