// One "tools/call" as a tool's handler sees it, and how the handler answers.
//
// The caller (run, assistant node, workspace) comes from the secret the request presented, never
// from the request itself: a tool that acts for its caller or works in a workspace takes them from
// here. A handler answers exactly once through PendingToolCall::finish, from any thread; a call
// whose request went away (the client disconnected, the server stopped) is cancelled instead, and
// its answer is then dropped.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "app/app_handle.h"
#include "app/mcp_run_secrets.h"
#include "common/json.h"
#include "common/pending_completion.h"
#include "mcp/tool_context.h"

namespace mcp {

// A tool's failure: becomes the response's error with the same code and message.
struct PendingError {
  int64_t code = 0;
  std::string message;

  bool operator==(const PendingError&) const = default;
};

// The tool's "result" object (see tool_args.h for the text shapes), or its failure.
using ToolOutcome = std::expected<common::Json, PendingError>;

struct ToolCall {
  app::AppHandle app;  // for the entry points of other subsystems; the store is in context
  common::Json id;        // the request id, copied into the response unchanged
  std::string call_id;    // the id as text: a string id as it is, any other id as compact JSON
  app::McpCaller caller;  // from the presented secret
  std::string name;       // as the call named it ("register_artifact" stays so)
  std::optional<common::Json> arguments;  // params "arguments" as sent; none when absent or null
  ToolContext context;  // what the tools use, handed over by the server that dispatches the call

  // The arguments for tools that take them whole: a copy, or {} when the call had none.
  common::Json arguments_or_empty() const { return arguments ? *arguments : common::Json::object(); }
};

// One tool call's answer (common/pending_completion.h): finish() from any thread, once; the
// connection cancels it when its request goes away, and a tool that waits releases what it holds
// in on_cancel().
using PendingToolCall = common::PendingCompletion<ToolOutcome>;

// The workspace a workspace-bound tool works in: a "workspace_id" argument that is a string, as
// given (even empty: such a workspace has no nodes), else the caller run's workspace. Any workspace
// of the store may be named: its nodes are the user's own, as the agent already runs as that user.
// An argument of any other type counts as absent. With neither, -32602 "Missing workspace_id". The
// page's default workspace is never used: it is the last launch's, not necessarily the caller's.
std::expected<std::string, PendingError> get_workspace_id(const ToolCall& call);

}  // namespace mcp
