// The MCP server's process-wide context as runs see it: the auth token and workspace of the last
// admitted run start, and the address agents use to reach the server. It lives here, in the
// application context, so that starting a run needs nothing of the server itself; the server, once
// it runs, publishes its address with set_server_url and reads the token back.
//
// One McpContext is managed per application handle. Without one (or before the server has an
// address) every reader answers "".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/app_handle.h"
#include "common/poison_mutex.h"
#include "common/result.h"

namespace app {

class McpContext {
 public:
  // Sets the token (cleared when blank after trimming) and the workspace (cleared when absent or
  // blank) together, taking the token lock, then the workspace lock. A poisoned lock fails with
  // "poisoned lock: another task failed inside" and changes nothing.
  Status set_current_context(std::string_view auth_token, const std::optional<std::string>& workspace_id);
  // "" when no token is set.
  Result<std::string> current_auth_token();
  Result<std::optional<std::string>> current_workspace_id();

  // The address agents use ("http://127.0.0.1:{port}/mcp"); "" clears it.
  void set_server_url(std::string url);
  // "" while no server address is known.
  std::string server_url();

 private:
  common::PoisonMutex<std::string> token_;
  common::PoisonMutex<std::optional<std::string>> workspace_;
  common::PoisonMutex<std::string> url_;
};

// The same through the application's managed McpContext; without one, setting does nothing and
// the readers answer "".
Status set_mcp_current_context(const AppHandle& app, std::string_view auth_token,
                               const std::optional<std::string>& workspace_id);
std::string mcp_server_url(const AppHandle& app);
std::string current_mcp_auth_token(const AppHandle& app);

}  // namespace app
