/*
 * Holds the values agent runs need to reach and identify themselves to the server, each behind its
 * own lock, and offers them again as free functions that first look up the application's managed
 * context. The token and workspace setters and readers report a failed lock to the caller, while
 * the address functions absorb it.
 */
#include "app/mcp_context.h"

#include "common/utf8.h"

namespace app {

Status McpContext::set_current_context(std::string_view auth_token, const std::optional<std::string>& workspace_id) {
  // Both locks are taken before either value changes, so a failure on the second leaves the token
  // untouched. Any other code that needs both must lock in this order, or the two could deadlock.
  auto token = TRY(token_.lock());
  auto workspace = TRY(workspace_.lock());
  *token = common::utf8::trim(auth_token).empty() ? std::string() : std::string(auth_token);
  if (workspace_id && !common::utf8::trim(*workspace_id).empty()) *workspace = *workspace_id;
  else workspace->reset();
  return {};
}

Status McpContext::set_auth_token(std::string_view auth_token) {
  auto token = TRY(token_.lock());
  *token = common::utf8::trim(auth_token).empty() ? std::string() : std::string(auth_token);
  return {};
}

Status McpContext::set_workspace_id(std::string_view workspace_id) {
  auto workspace = TRY(workspace_.lock());
  // Trimming serves the test alone: "  " clears the workspace, while " w1 " is stored with its
  // spaces.
  if (common::utf8::trim(workspace_id).empty()) workspace->reset();
  else *workspace = std::string(workspace_id);
  return {};
}

Result<std::string> McpContext::current_auth_token() {
  auto token = TRY(token_.lock());
  return *token;
}

Result<std::optional<std::string>> McpContext::current_workspace_id() {
  auto workspace = TRY(workspace_.lock());
  return *workspace;
}

void McpContext::set_server_url(std::string url) {
  // A failed lock leaves the old address in place, unreported.
  if (auto guard = url_.lock()) **guard = std::move(url);
}

std::string McpContext::server_url() {
  auto guard = url_.lock();
  return guard ? **guard : std::string();
}

void McpContext::server_ended() {
  // The address is cleared before the slot is freed. In the other order, a new server could start
  // and publish its address in between, only to have it wiped here.
  set_server_url({});
  server_started_.store(false);
}

Status set_mcp_current_context(const AppHandle& app, std::string_view auth_token,
                               const std::optional<std::string>& workspace_id) {
  auto context = app.try_state<McpContext>();
  // No managed context counts as success, so callers needn't check for one.
  if (!context) return {};
  return context->set_current_context(auth_token, workspace_id);
}

std::string mcp_server_url(const AppHandle& app) {
  auto context = app.try_state<McpContext>();
  return context ? context->server_url() : std::string();
}

std::string current_mcp_auth_token(const AppHandle& app) {
  auto context = app.try_state<McpContext>();
  if (!context) return {};
  // A failed lock reads the same as no token.
  return context->current_auth_token().value_or(std::string());
}

std::string issue_mcp_run_secret(const AppHandle& app, std::string_view run_id, std::string_view node_id,
                                 const std::optional<std::string>& workspace_id) {
  auto context = app.try_state<McpContext>();
  return context ? context->run_secrets().issue(run_id, node_id, workspace_id) : std::string();
}

void revoke_mcp_run_secret(const AppHandle& app, std::string_view run_id) {
  if (auto context = app.try_state<McpContext>()) context->run_secrets().revoke(run_id);
}

std::optional<McpCaller> resolve_mcp_run_secret(const AppHandle& app, std::string_view presented) {
  auto context = app.try_state<McpContext>();
  return context ? context->run_secrets().resolve(presented) : std::nullopt;
}

}  // namespace app
