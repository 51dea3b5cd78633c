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
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/app_handle.h"
#include "app/mcp_run_secrets.h"
#include "common/json.h"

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
  app::AppHandle app;
  common::Json id;        // the request id, copied into the response unchanged
  std::string call_id;    // the id as text: a string id as it is, any other id as compact JSON
  app::McpCaller caller;  // from the presented secret
  std::string name;       // as the call named it ("register_artifact" stays so)
  std::optional<common::Json> arguments;  // params "arguments" as sent; none when absent or null

  // The arguments for tools that take them whole: a copy, or {} when the call had none.
  common::Json arguments_or_empty() const { return arguments ? *arguments : common::Json::object(); }
};

class PendingToolCall {
 public:
  using Done = std::function<void(ToolOutcome)>;
  explicit PendingToolCall(Done done) : done_(std::move(done)) {}

  // Delivers the answer once; later answers, and any answer after cancel(), are dropped.
  void finish(ToolOutcome outcome);
  // The request went away: runs the cancel hook (once) and drops the answer to come.
  void cancel();
  bool cancelled() const;
  bool finished() const;
  // Runs when cancel() is called, at once if it was called already; replaces an earlier hook. A
  // tool that waits (a subscription, a timer) releases what it holds here.
  void on_cancel(std::function<void()> hook);

 private:
  mutable std::mutex mutex_;
  Done done_;
  std::function<void()> cancel_hook_;
  bool cancelled_ = false;
  bool finished_ = false;
};

// The workspace a workspace-bound tool works in: the caller run's workspace. A "workspace_id"
// argument that is a string must name that same workspace ("workspace_id {id} is not the calling
// agent run's workspace."); one of any other type counts as absent. A caller run without a
// workspace gets -32602 "Missing workspace_id". The page's default workspace is never used.
std::expected<std::string, PendingError> get_workspace_id(const ToolCall& call);

}  // namespace mcp
