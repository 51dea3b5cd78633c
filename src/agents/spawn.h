// Spawning a run's adapter child: the program and arguments of its agent type, its environment
// (the MCP address with the node's id, the artifact directory, the trace id, the instance's mark
// and the run's id, the tool path and sandbox, the login profile's credentials, then the run's MCP
// secret in QUILLBAY_MCP_TOKEN), the run ledger's "spawning" and "running" rows, the child in the
// run's worktree in a process group of its own, its registration in the run registry and its
// supervision (supervision.h). Answers the child's process id.
//
// Nothing is registered before the child runs; a failure before that is returned as the spawn's
// error text and leaves no process behind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agent_state.h"
#include "agents/run_context.h"
#include "agents/run_deps.h"
#include "app/app_handle.h"
#include "common/result.h"
#include "db/ledger/run_state.h"
#include "git/worktree_config.h"

namespace db {
class Store;
}

namespace agents {

struct SpawnRequest {
  std::string agent_type;
  std::string working_dir;  // the run's worktree
  std::vector<std::string> args;
  std::string node_id;
  std::string auth_token;
  std::optional<std::string> trace_id;
  std::optional<std::string> login_profile_id;
  // Absent: no ledger rows and no live run state (events are emitted, never folded).
  std::optional<AgentRunContext> run_context;
  // The live state to start from (a resumed run's state folded from its journal); absent: a fresh
  // state from run_context. Used only with a run context.
  std::optional<AgentRunState> initial_run_state;
  worktree_config::AgentWorktreeConfig worktree_config;
  // The run leaves the runs in flight once its exit has been handled.
  bool counts_in_flight = false;
};

// deps: the store and the run registry the run works with from its start to its exit; the child is
// registered in deps.registry, which must be set.
Result<uint32_t> spawn_agent_internal(const app::AppHandle& app, const RunDeps& deps, SpawnRequest request);

// Starts, on the application's blocking pool, what the first spawn of a process would otherwise
// wait for: the login shell's PATH (cli_path::login_shell_path, asked once per process; a login
// shell with a heavy profile takes hundreds of milliseconds). The application calls it at start-up
// so that the first run of a session starts as fast as later ones.
void warm_run_environment(const app::AppHandle& app);

// Writes the run's ledger row from its context into store; a missing store or a store error is logged
// ("[AGENT_WORKTREE] event=ledger.upsert_failed ...") and dropped.
void upsert_run_ledger_for_context(db::Store* store, std::string_view node_id, std::string_view agent_type,
                                   db::RunStatus status, db::RunPhase phase, std::optional<uint32_t> pid,
                                   const AgentRunContext& context);

// The argument right after the first "--model"; none when absent or last.
std::optional<std::string> arg_value(const std::vector<std::string>& args);
// Drops "--print", "--verbose", "--no-session-persistence", "-p", and "--output-format" with the
// argument after it, left to right.
std::vector<std::string> filter_claude_print_args(const std::vector<std::string>& args);
// "--permission-mode" immediately followed by "full-access" or "bypassPermissions".
bool is_full_access_run(const std::vector<std::string>& args);
// The MCP address agents get: "" when the server has no address (adapters then leave MCP off),
// else the address with "quillbay_node_id" added as a query parameter.
std::string mcp_url_for_node(std::string_view server_url, std::string_view node_id);

// The variables a Claude OAuth profile's child must not inherit.
inline constexpr std::string_view kClaudeScrubbedVariables[] = {
    "ANTHROPIC_API_KEY",           "ANTHROPIC_AUTH_TOKEN",           "ANTHROPIC_BASE_URL",
    "ANTHROPIC_MODEL",             "ANTHROPIC_DEFAULT_HAIKU_MODEL",  "ANTHROPIC_DEFAULT_OPUS_MODEL",
    "ANTHROPIC_DEFAULT_SONNET_MODEL", "CLAUDE_CODE_OAUTH_TOKEN",     "CLAUDE_CONFIG_DIR"};

}  // namespace agents
