// What the "/mcp" route answers once a request has passed the access checks (http_rules.h):
//
// POST with a JSON body (handle_rpc):
//   body not JSON, or nested too deep                           400 "Failed to parse the request body as JSON: {}"
//   not a request record (no or non-string method, a repeated
//   key, a batch array)                                         422 "Failed to deserialize the JSON body into the target type: {}"
//   no id, or a null id (a notification)                        202, empty body; nothing runs
//   "initialize", "tools/list", "tools/call"                    200 application/json, the response
//   any other method (names are case-sensitive)                 200 with error -32601 "Method not found"
// The content type and the 2 MiB limit are the connection's, since it checks them before and
// while reading the body (415, 413).
//
// GET (handle_sse): an Accept header holding "text/event-stream" gets 200 with the event-stream
// headers and the one comment ": heartbeat\n\n"; any other 405 "SSE stream requires Accept:
// text/event-stream".
//
// Every step writes its "[MCP] " line to the back-end log and standard error.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app_handle.h"
#include "app/mcp_run_secrets.h"
#include "mcp/http_rules.h"
#include "mcp/tool_call.h"
#include "mcp/tool_table.h"

namespace mcp {

inline constexpr size_t kMaxBodyBytes = 2'097'152;

// What every request handler shares: the application (held weakly: the server lives inside the
// application's own state), the tools and what they use.
struct McpState {
  app::WeakAppHandle app;
  std::shared_ptr<const ToolTable> tools;
  ToolContext context;
};

using HeaderFields = std::vector<std::pair<std::string_view, std::string_view>>;

// Answers a POST body through answer, exactly once unless the returned call (present only for a
// "tools/call" that was routed) is cancelled first. answer may run before this returns.
std::shared_ptr<PendingToolCall> handle_rpc(const McpState& state, const app::McpCaller& caller, std::string_view body,
                                            const HeaderFields& headers, std::function<void(HttpAnswer)> answer);

HttpAnswer handle_sse(std::optional<std::string_view> accept, const HeaderFields& headers);

}  // namespace mcp
