/*
 * Gathers what a Codex app-server child needs and starts it. The resolve functions and the
 * override list supply values that fit the fields of an AppServerLaunch; app_server_command turns
 * that launch into a command line, and start_codex_app_server spawns it and completes the
 * handshake before the caller gets the client. The environment and the file system are read afresh
 * on each call, with nothing cached here.
 */
#include "codex_adapter/app_server.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "common/text_forms.h"
#include "common/utf8.h"
#include "process/cli_path.h"

namespace codex_adapter {

namespace fs = std::filesystem;

namespace {

// The value of an environment variable when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !common::utf8::is_valid(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

AdapterResult<std::string> resolve_codex_bin(const std::string& managed_path) {
  std::string trimmed(common::utf8::trim(managed_path));
  std::error_code ec;
  // With an error_code the check returns false instead of throwing, so a path that cannot be
  // examined ends in the same error as a missing file.
  if (!trimmed.empty() && fs::is_regular_file(trimmed, ec)) return trimmed;
  return adapter_fail("codex_cli_missing", "Quillbay's managed Codex runtime is missing or invalid at `" + trimmed +
                                               "`. Open Runtime Health and repair Codex, then retry.");
}

std::string resolve_codex_home() {
  // Blankness is only tested, so a value with spaces around it is returned with them.
  if (auto home = env_text("CODEX_HOME"); home && !common::is_blank(*home)) return *home;
  const char* user_home = std::getenv("HOME");
  // An empty HOME counts as unset; the result is then "./.codex".
  fs::path base = user_home && *user_home ? fs::path(user_home) : fs::path(".");
  return common::utf8::decode_lossy((base / ".codex").native());
}

std::string toml_string_body(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04X", c);
          out += escaped;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out;
}

std::vector<std::string> app_server_config_overrides(const std::string& codex_home, bool include_mcp) {
  std::vector<std::string> overrides;
  std::error_code ec;
  // symlink_status does not follow links, so an auth.json link counts as present even when its
  // target is gone. The error code is tested after the call has set it, and a failed lookup adds
  // no override.
  if (fs::symlink_status(fs::path(codex_home) / "auth.json", ec).type() != fs::file_type::not_found && !ec)
    overrides.push_back("cli_auth_credentials_store=\"file\"");
  if (include_mcp) {
    std::optional<std::string> url = env_text("QUILLBAY_MCP_URL");
    // The fallback needs the first variable to be unset or invalid UTF-8. A blank QUILLBAY_MCP_URL
    // is kept and fails the test below, so MCP stays off even when MCP_SERVER_URL holds an
    // address.
    if (!url) url = env_text("MCP_SERVER_URL");
    if (url && !common::is_blank(*url)) {
      overrides.push_back("features.connectors=true");
      // The address becomes a TOML string: escaped so that it cannot end the string early and add
      // settings of its own.
      overrides.push_back("mcp_servers.quillbay.url=\"" + toml_string_body(*url) + "\"");
      // The server answers only a live run's secret, which Codex reads from this variable and
      // sends as a bearer token; the secret itself never appears on the command line.
      overrides.push_back("mcp_servers.quillbay.bearer_token_env_var=\"QUILLBAY_MCP_TOKEN\"");
    }
  }
  return overrides;
}

std::string program_path(const std::string& codex_bin) {
  std::error_code ec;
  // Resolved against this process's directory, before the child moves to launch.cwd: from /work,
  // "bin/codex" becomes "/work/bin/codex".
  fs::path absolute = fs::absolute(codex_bin, ec);
  return ec ? codex_bin : absolute.string();
}

child_process::Command app_server_command(const AppServerLaunch& launch) {
  child_process::Command command(program_path(launch.codex_bin));
  for (const auto& override_text : launch.overrides) command.arg("--config").arg(override_text);
  command.args({"app-server", "--listen", "stdio://"});
  command.current_dir(launch.cwd);
  command.env("CODEX_HOME", launch.codex_home);
  command.env("PATH", cli_path::build_tool_path());
  return command;
}

AdapterResult<std::unique_ptr<JsonRpcClient>> start_codex_app_server(const AppServerLaunch& launch) {
  auto client = JsonRpcClient::spawn(app_server_command(launch), launch.approvals);
  if (!client)
    return adapter_fail("codex_spawn_failed", "Could not start Quillbay's managed Codex CLI at `" + launch.codex_bin +
                                                  "`. Open Runtime Health and repair Codex, then retry. spawn error: " +
                                                  client.error());
  // A handshake error returns here while the local client still owns the connection, so leaving
  // the function is what releases the child.
  ADAPTER_TRY((*client)->handshake(launch.client_name, launch.client_title));
  return std::move(*client);
}

}  // namespace codex_adapter
