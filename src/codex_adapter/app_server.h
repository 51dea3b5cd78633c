// Starting the managed Codex program as an app-server child: which program, which Codex home, the
// "--config" overrides, the command line, and the handshake that ends the start.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "codex_adapter/adapter_error.h"
#include "codex_adapter/jsonrpc_client.h"
#include "process/child_process.h"

namespace codex_adapter {

// The managed path trimmed, when it names an existing regular file (links followed). Otherwise
// "codex_cli_missing" with "Quillbay's managed Codex runtime is missing or invalid at `{trimmed}`.
// Open Runtime Health and repair Codex, then retry." No search on PATH, no fallback.
AdapterResult<std::string> resolve_codex_bin(const std::string& managed_path);

// CODEX_HOME exactly as set when it is valid UTF-8 and not blank; else "{home}/.codex" ("." for an
// unknown home).
std::string resolve_codex_home();

// The overrides, in order: cli_auth_credentials_store="file" when "{codex_home}/auth.json" exists;
// with include_mcp and an MCP address (QUILLBAY_MCP_URL when set, else MCP_SERVER_URL; a blank
// value turns them off), "features.connectors=true", mcp_servers.quillbay.url="{address}" with
// the address escaped as a TOML basic string (quotes, backslashes, control characters), and
// mcp_servers.quillbay.bearer_token_env_var="QUILLBAY_MCP_TOKEN" (the run's MCP secret).
std::vector<std::string> app_server_config_overrides(const std::string& codex_home, bool include_mcp);

// The TOML basic-string body of text: '"' and '\' escaped, control characters as \b \t \n \f \r
// or \uXXXX.
std::string toml_string_body(const std::string& text);

struct AppServerLaunch {
  std::string codex_bin;
  std::string cwd;
  std::string codex_home;
  std::string client_name;
  std::string client_title;
  std::vector<std::string> overrides;
  ApprovalAnswer approvals = ApprovalAnswer::accept;
};

// The program to start for a resolved path: made absolute, so that the file meant is started
// wherever the child runs (a bare name would otherwise be looked up on PATH).
std::string program_path(const std::string& codex_bin);

// The child's command: codex_bin, "--config" and each override, then "app-server", "--listen",
// "stdio://"; run in cwd with CODEX_HOME set to the Codex home and PATH to the tool search path.
child_process::Command app_server_command(const AppServerLaunch& launch);

// Starts the child and performs the handshake. Fails with "codex_spawn_failed" ("Could not start
// Quillbay's managed Codex CLI at `{bin}`. Open Runtime Health and repair Codex, then retry. spawn
// error: {os error}") or the handshake's error; a failed handshake releases (kills) the child.
AdapterResult<std::unique_ptr<JsonRpcClient>> start_codex_app_server(const AppServerLaunch& launch);

}  // namespace codex_adapter
