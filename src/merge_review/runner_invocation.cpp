/*
 * Prepares and launches the process that carries out a review or a synthesis. The payload goes
 * into a file inside the worktree, and a JSON configuration names that file; the configuration
 * then becomes the last command-line argument of the runner. It must be complete before the start,
 * because the start reads the agent type back from it to decide which programs to resolve.
 * Programs and environment are settled before the spawn, so a failure in either leaves no process
 * behind.
 */
#include "merge_review/runner_invocation.h"

#include <sys/stat.h>

#include <system_error>

#include "agents/run_services.h"
#include "common/os_error.h"
#include "common/provider.h"
#include "common/write_below.h"
#include "process/command_guards.h"
#include "process/path_text.h"
#include "process/process_table.h"

namespace merge_review {

namespace fs = std::filesystem;
using common::Json;

namespace {

constexpr std::string_view kInputFolder = ".quillbay";
constexpr std::string_view kRunnerLabel = "merge review runner";

// An absent setting becomes an explicit null, so its key is still present; an empty string stays a
// string and remains distinct from absent.
Json or_null(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

std::string_view mode_text(RunnerMode mode) { return mode == RunnerMode::review ? "review" : "synthesize"; }

std::string_view input_file_name(RunnerMode mode) {
  return mode == RunnerMode::review ? "merge-review-input.json" : "merge-resolution-input.json";
}

Status check_agent_type(std::string_view agent_type) {
  if (common::parse_provider(agent_type)) return {};
  std::string names;
  // The names come from the provider table, so a provider added there shows up in the message
  // without a change here.
  for (const common::ProviderFacts& facts : common::kProviderFacts)
    names += (names.empty() ? "" : ", ") + std::string(facts.name);
  return fail("Unsupported merge review agent type `" + std::string(agent_type) + "`: expected one of " + names);
}

Result<fs::path> write_input_file(const std::string& worktree_path, RunnerMode mode, const common::OrderedJson& payload) {
  const fs::path worktree(worktree_path);
  const fs::path folder = worktree / kInputFolder;
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as present and is left for the
  // guarded write below to deal with. A status error other than "not found" also skips the
  // creation, and the write then reports the problem.
  if (fs::symlink_status(folder, ec).type() == fs::file_type::not_found) {
    // A folder that appeared since the test is no error: create_directory then returns false and
    // leaves ec clear.
    fs::create_directory(folder, ec);
    if (ec) return fail("Failed to create " + path_text::quoted(folder) + ": " + common::os_error_text(ec));
  }
  const std::string what = mode == RunnerMode::review ? "review" : "synthesis";
  const fs::path relative = fs::path(kInputFolder) / input_file_name(mode);
  // The worktree is a checkout of a commit from outside: a ".quillbay" that is a symbolic link must
  // not carry the write elsewhere.
  auto written = common::write_file_below(worktree, relative, common::to_pretty(payload),
                                          fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                              fs::perms::others_read);
  if (!written) return fail("Failed to write " + what + " payload: " + written.error());
  // A refusal arrives inside a successful result, so the test above does not catch it; without
  // this one a refused write would be returned as a finished file.
  if (written->refusal) return fail("Failed to write " + what + " payload: " + *written->refusal);
  return worktree / relative;
}

Json runner_config(RunnerMode mode, const AgentSettings& agent, const fs::path& payload_file,
                   const std::string& worktree_path) {
  Json config = Json::object();
  config["mode"] = mode_text(mode);
  config["agentType"] = agent.agent_type;
  config["agentName"] = or_null(agent.agent_name);
  config["cliArgs"] = or_null(agent.cli_args);
  config["promptFlag"] = or_null(agent.prompt_flag);
  config["selectedModelId"] = or_null(agent.selected_model_id);
  // JSON strings are UTF-8 while a file path may hold other bytes, hence the conversion to text.
  config["payloadFile"] = path_text::lossy(payload_file);
  config["worktreePath"] = worktree_path;
  return config;
}

Status add_codex_adapter_command_to_config(const app::AppHandle& app, const agents::RunServices& services,
                                           Json& config) {
  const agents::AdapterProgram codex =
      TRY(services.resolve_adapter(app, common::provider_name(common::Provider::codex)));
  // Key access on an array or a string would throw, so the test turns that into an error value. A
  // null is refused as well, although key access would silently make an object of it.
  if (!config.is_object()) return fail(std::string("Merge review runner config must be a JSON object."));
  config["codexAdapterProgram"] = codex.program;
  config["codexAdapterArgsPrefix"] = codex.leading_args;
  return {};
}

process_stream::LineLimits runner_line_limits() { return process_stream::LineLimits{}; }

Result<std::unique_ptr<process_stream::StreamingChild>> start_runner(const app::AppHandle& app,
                                                                     const agents::RunServices& services,
                                                                     const RunnerStart& start,
                                                                     process_stream::Post post,
                                                                     process_stream::StreamHandlers handlers) {
  // The config must be an object, since value() throws on other kinds. A missing key gives an
  // empty string, which goes through the same check as other types.
  const std::string agent_type = start.config.value("agentType", "");
  TRY(check_agent_type(agent_type));
  const agents::AdapterProgram runner = TRY(services.resolve_adapter(app, kRunnerAdapterType));
  std::optional<Json> agent_command;
  // Codex needs no variable because its command travels in the configuration. For the other agents
  // the command is one array: program "node" with the leading argument "a.js" becomes
  // ["node","a.js"].
  if (!common::is_provider(agent_type, common::Provider::codex)) {
    const agents::AdapterProgram agent = TRY(services.resolve_adapter(app, agent_type));
    Json command = Json::array({agent.program});
    for (const std::string& arg : agent.leading_args) command.push_back(arg);
    agent_command = std::move(command);
  }

  child_process::Command command(runner.program);
  // The order of arguments matters: the leading ones may include the script that the program runs,
  // so the configuration has to follow them.
  command.args(runner.leading_args).arg(common::to_compact(start.config)).current_dir(start.worktree_path);
  if (agent_command) command.env(std::string(kAgentCommandVariable), common::to_compact(*agent_command));
  command_guards::GuardSettings guards;
  guards.block_dependency_mutation_commands = start.worktree_config.block_dependency_mutation_commands;
  TRY(command_guards::apply_agent_command_env_with_config(command, app.dirs(), start.agent_id, start.worktree_path,
                                                          guards));
  // The marks by which a later start knows the runner and everything it starts (the agent, its
  // app-server) as this review's, left by this instance, once this instance is gone.
  command.env(process_table::kInstanceVariable, process_table::instance_marker());
  command.env(process_table::kRunIdVariable, start.agent_id);

  process_stream::StreamOptions options;
  options.lines = runner_line_limits();
  auto started = process_stream::StreamingChild::start(std::move(command), std::string(kRunnerLabel), options,
                                                       std::move(post), std::move(handlers));
  if (!started) {
    // The process module words it "Failed to run {label}: {os error}".
    const std::string lead = "Failed to run " + std::string(kRunnerLabel) + ": ";
    // The lead is swapped, not stacked: "Failed to run merge review runner: no such file" becomes
    // "Failed to spawn merge review runner: no such file". Text with another beginning is kept
    // whole.
    const std::string& text = started.error();
    return fail("Failed to spawn merge review runner: " + (text.starts_with(lead) ? text.substr(lead.size()) : text));
  }
  // The runner reads nothing from the application: its standard input ends at once.
  (*started)->close_stdin();
  return std::move(*started);
}

}  // namespace merge_review
