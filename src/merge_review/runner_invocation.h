// Starting the merge-review runner ("merge-review-runner.cjs" under the managed node): its input
// file, its configuration argument, its command line, working directory and environment. The
// runner drives the agent the user chose and writes JSON lines back (runner_output.h reads them).
//
// Command line: the program and leading arguments of the adapter resolver's "merge-review-runner"
// entry (the managed node and the staged script; tests substitute a child there), then the
// configuration object as compact JSON. The runner leads a process group of its own and starts its
// agent inside it, so stopping the group stops every process of the review; its standard input
// reads end of file at once. Environment: the application's, with the agent environment of the run
// (sandbox, shared caches, tool PATH, package-manager guards), this instance's mark and the agent id
// as run id (QUILLBAY_INSTANCE, QUILLBAY_RUN_ID: what start-up repairs know a crashed instance's
// review processes by) and, for agents other than Codex, the agent's own adapter command from the
// resolver in QUILLBAY_MERGE_REVIEW_AGENT_COMMAND (a JSON array: program, then leading arguments). The Codex adapter command goes in the configuration.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agents/run_services.h"
#include "app/app_handle.h"
#include "common/json.h"
#include "common/result.h"
#include "git/worktree_config.h"
#include "process/streaming_child.h"

namespace merge_review {

inline constexpr std::string_view kRunnerScriptName = "merge-review-runner.cjs";
// The adapter resolver's entry for the runner itself.
inline constexpr std::string_view kRunnerAdapterType = "merge-review-runner";
inline constexpr std::string_view kAgentCommandVariable = "QUILLBAY_MERGE_REVIEW_AGENT_COMMAND";

enum class RunnerMode { review, synthesize };

// "review" / "synthesize"
std::string_view mode_text(RunnerMode mode);
// "merge-review-input.json" / "merge-resolution-input.json"
std::string_view input_file_name(RunnerMode mode);

// The request's agent settings, passed to the runner unchanged.
struct AgentSettings {
  std::string agent_type;
  std::optional<std::string> agent_name;
  std::optional<std::string> cli_args;
  std::optional<std::string> prompt_flag;
  std::optional<std::string> selected_model_id;
};

// A review drives one of the coding-agent providers and nothing else: any other type (a shell, a
// resolver entry such as the runner's own) would be started with the prompt as its input. Fails
// with "Unsupported merge review agent type `{type}`: expected one of codex, claude, opencode".
Status check_agent_type(std::string_view agent_type);

// Writes the payload, indented, into <worktree>/.quillbay/<mode's file name> (the folder created
// when missing, the file replaced) and returns the file's path. Failures: "Failed to create
// {quoted folder}: {os error}", "Failed to write review payload: {os error}" or "Failed to write
// synthesis payload: {os error}".
Result<std::filesystem::path> write_input_file(const std::string& worktree_path, RunnerMode mode,
                                               const common::OrderedJson& payload);

// The configuration object without the Codex adapter command: "mode", the agent settings (null
// when absent), "payloadFile" and "worktreePath".
common::Json runner_config(RunnerMode mode, const AgentSettings& agent, const std::filesystem::path& payload_file,
                           const std::string& worktree_path);

// Sets "codexAdapterProgram" and "codexAdapterArgsPrefix" from the resolver's "codex" entry
// (installing the managed Codex runtime when needed; its error is returned unchanged). Fails with
// "Merge review runner config must be a JSON object." for anything but an object.
Status add_codex_adapter_command_to_config(const app::AppHandle& app, const agents::RunServices& services,
                                           common::Json& config);

struct RunnerStart {
  std::string agent_id;  // names the agent sandbox: the run id (review) or the session id (synthesis)
  std::string worktree_path;
  common::Json config;  // with the Codex adapter command already added
  worktree_config::AgentWorktreeConfig worktree_config;
};

// Starts the runner with its output handed to handlers through post (see process/streaming_child.h).
// The runner's and the agent's programs come from the services' adapter resolver.
// Errors: check_agent_type's, the resolver's, the agent environment's, and "Failed to spawn merge review runner: {os
// error}".
Result<std::unique_ptr<process_stream::StreamingChild>> start_runner(const app::AppHandle& app,
                                                                     const agents::RunServices& services,
                                                                     const RunnerStart& start,
                                                                     process_stream::Post post,
                                                                     process_stream::StreamHandlers handlers);

// How the runner's lines are split: up to 1 MiB each, longer ones keeping their head and tail.
process_stream::LineLimits runner_line_limits();

}  // namespace merge_review
