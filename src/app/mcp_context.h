// The MCP server's context as runs see it: the auth token and workspace of the last admitted run
// start (or of the page's setters), the address agents use to reach the server, and the per-run
// secrets with which agents call it (mcp_run_secrets.h). It lives here, in the application
// context, so that starting a run needs nothing of the server itself; the server, once bound,
// publishes its address with set_server_url and resolves callers through the run secrets.
//
// One McpContext is managed per application handle. Without one (or before the server has an
// address) every reader answers "".
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_handle.h"
#include "app/mcp_run_secrets.h"
#include "common/poison_mutex.h"
#include "common/result.h"

namespace app {

class McpContext {
 public:
  // Sets the token (cleared when blank after trimming) and the workspace (cleared when absent or
  // blank) together, taking the token lock, then the workspace lock. A poisoned lock fails with
  // "poisoned lock: another task failed inside" and changes nothing.
  Status set_current_context(std::string_view auth_token, const std::optional<std::string>& workspace_id);
  // Each value alone, stored as passed (cleared when blank after trimming); a poisoned lock fails
  // with "poisoned lock: another task failed inside" and changes nothing.
  Status set_auth_token(std::string_view auth_token);
  Status set_workspace_id(std::string_view workspace_id);
  // "" when no token is set.
  Result<std::string> current_auth_token();
  Result<std::optional<std::string>> current_workspace_id();

  // The address agents use ("http://127.0.0.1:{port}/mcp"); "" clears it.
  void set_server_url(std::string url);
  // "" while no server address is known.
  std::string server_url();

  // The server starts once per application: true for the caller that may start it now, false
  // while a start or a running server holds the slot. server_ended() frees the slot and clears the
  // address (a failed start, or a server that stopped).
  bool begin_server_start() { return !server_started_.exchange(true); }
  void server_ended();

  McpRunSecrets& run_secrets() { return run_secrets_; }

 private:
  common::PoisonMutex<std::string> token_;
  common::PoisonMutex<std::optional<std::string>> workspace_;
  common::PoisonMutex<std::string> url_;
  std::atomic<bool> server_started_{false};
  McpRunSecrets run_secrets_;
};

// The same through the application's managed McpContext; without one, setting does nothing and
// the readers answer "".
Status set_mcp_current_context(const AppHandle& app, std::string_view auth_token,
                               const std::optional<std::string>& workspace_id);
std::string mcp_server_url(const AppHandle& app);
std::string current_mcp_auth_token(const AppHandle& app);

// The run secrets through the application's managed McpContext. Without one, issuing answers ""
// (the child then gets no secret), revoking does nothing and resolving answers none.
std::string issue_mcp_run_secret(const AppHandle& app, std::string_view run_id, std::string_view node_id,
                                 const std::optional<std::string>& workspace_id);
void revoke_mcp_run_secret(const AppHandle& app, std::string_view run_id);
std::optional<McpCaller> resolve_mcp_run_secret(const AppHandle& app, std::string_view presented);

}  // namespace app
