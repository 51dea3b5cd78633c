/*
 * Starts a provider's adapter as a child process in readiness mode and turns what it prints into
 * either a ready account or an explained failure. A check builds the argument list, adds the
 * environment, runs the child under a time limit and redacts its output before anything reads it.
 * The exit status then picks the path: success goes to the JSON status reader, failure to a search
 * for the most helpful line, which also saves the full output to a log. No state is kept here
 * between checks. Redaction must stay ahead of parsing and logging, since later steps pass text on
 * as it is.
 */
#include "login/account_checks.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "common/json_members.h"
#include "common/provider.h"
#include "common/seconds_setting.h"
#include "common/text_forms.h"
#include "common/text_lines.h"
#include "common/utf8.h"
#include "log/logging.h"
#include "login/output_redaction.h"
#include "login/profile_files.h"
#include "login/runtime_homes.h"
#include "process/cli_path.h"
#include "process/path_text.h"
#include "runtime_env/adapter_invocations.h"
#include "runtime_env/codex_adapter_command.h"

namespace login_profiles {
namespace fs = std::filesystem;

namespace {

using common::is_blank;
using common::string_member;

// Stands in for a missing or blank "message" under any status, "ready" included.
constexpr std::string_view kUndetermined = "Account readiness could not be determined.";
// Counted in bytes, not characters, and without the ellipsis that a cut adds.
constexpr size_t kStatusMessageBytes = 500;

std::string lossy(const std::vector<unsigned char>& bytes) {
  return common::utf8::decode_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The JSON object a line holds, when it holds one.
std::optional<common::Json> object_of(std::string_view line) {
  // The test of the first character spares ordinary log lines a parse. Text that starts with a
  // brace but does not parse is treated like any other non-JSON line, so adapters may mix plain
  // output with events.
  std::string_view trimmed = common::utf8::trim(line);
  if (trimmed.empty() || (trimmed.front() != '{')) return std::nullopt;
  auto parsed = common::parse_json(trimmed);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

// The first line of text that is not blank and not noise, else the first that is not blank.
std::optional<std::string> first_telling_line(std::string_view text, bool fall_back_to_noise) {
  // Remembers the fallback while the search goes on. With stderr of "}" and then "at run
  // (a.js:1)", both lines are noise: the result is "}" when falling back is allowed and nothing
  // when it is not.
  std::optional<std::string> first_non_blank;
  for (std::string_view line : common::split_lines(text)) {
    if (is_blank(line)) continue;
    std::string trimmed(common::utf8::trim(line));
    if (!is_diagnostic_noise_line(line)) return trimmed;
    if (!first_non_blank) first_non_blank = std::move(trimmed);
  }
  return fall_back_to_noise ? first_non_blank : std::nullopt;
}

// Makes two passes, so an error event wins over a stop event even when the stop was printed first.
// Lines that are not JSON objects are skipped in both.
std::optional<LiveCheckFailure> failure_from_events(std::string_view stdout_text) {
  const auto lines = common::split_lines(stdout_text);
  for (std::string_view line : lines) {
    auto event = object_of(line);
    if (!event) continue;
    const std::string* type = string_member(*event, "type");
    if (!type || *type != "error") continue;
    const std::string* content = string_member(*event, "content");
    if (content && !is_blank(*content)) {
      const std::string* code = string_member(*event, "provider_error_code");
      return LiveCheckFailure{std::string(common::utf8::trim(*content)),
                              code ? std::optional<std::string>(*code) : std::nullopt};
    }
    // Reached when the first error event has no usable content. Later error events are then
    // ignored, and the search moves on to stop events.
    break;  // only the first error event counts
  }
  // Unlike the error pass, this one keeps going past stop events whose final content is missing or
  // blank.
  for (std::string_view line : lines) {
    auto event = object_of(line);
    if (!event) continue;
    const std::string* type = string_member(*event, "type");
    const std::string* final_content = string_member(*event, "final_content");
    if (type && *type == "provider_stop" && final_content && !is_blank(*final_content))
      return LiveCheckFailure::uncoded(std::string(common::utf8::trim(*final_content)));
  }
  return std::nullopt;
}

// Only the chosen line decides whether a module is missing, but the whole of stderr decides which
// runtime is named, because the package name may stand on another line. Without either OpenCode
// marker the failure is put down to Claude.
std::optional<LiveCheckFailure> failure_from_stderr(std::string_view stderr_text) {
  auto line = first_telling_line(stderr_text, /*fall_back_to_noise=*/true);
  if (!line) return std::nullopt;
  if (line->find("ERR_MODULE_NOT_FOUND") == std::string::npos && line->find("Cannot find package") == std::string::npos)
    return LiveCheckFailure::uncoded(std::move(*line));
  const bool opencode = stderr_text.find("@opencode-ai/sdk") != std::string_view::npos ||
                        stderr_text.find("opencode-agent-sdk-adapter") != std::string_view::npos;
  const std::string runtime = opencode ? "OpenCode" : "Claude";
  return LiveCheckFailure{runtime + " runtime dependency is missing or broken: " + *line + ". Reinstall or repair the " +
                              runtime + " runtime.",
                          opencode ? "opencode_runtime_missing" : "claude_runtime_missing"};
}

// The result of a finished readiness child of Codex or Claude.
CheckVerdict verdict_of(const app::AppHandle& app, std::string_view label, const CheckOutput& output) {
  // The exit status comes first: a child that fails is not read for a readiness status, even if it
  // printed one. When both streams are blank there is nothing to capture, so the message carries
  // the exit status instead and no log block is written.
  if (output.status.success()) return parse_provider_readiness(output.stdout_text);
  if (is_blank(output.stdout_text) && is_blank(output.stderr_text))
    return std::unexpected(LiveCheckFailure::uncoded("Account check process exited with " + output.status.to_string() + "."));
  return std::unexpected(live_check_failure_with_log(label, app, output.stdout_text, output.stderr_text));
}

// The first element is the program and the rest its arguments; an empty list gives a command with
// an empty program name rather than reading past the end.
child_process::Command command_of(const std::vector<std::string>& argv) {
  child_process::Command command(argv.empty() ? std::string() : argv.front());
  if (argv.size() > 1) command.args(std::vector<std::string>(argv.begin() + 1, argv.end()));
  return command;
}

}  // namespace

AccountCheckProgram application_account_check_program() {
  return [](const app::AppHandle& app, std::string_view provider) -> Result<std::vector<std::string>> {
    const std::optional<common::Provider> parsed = common::parse_provider(provider);
    if (parsed == common::Provider::codex) {
      auto adapter = TRY(runtime_scripts::codex_adapter_command(app));
      std::vector<std::string> argv{adapter.program};
      argv.insert(argv.end(), adapter.args.begin(), adapter.args.end());
      return argv;
    }
    if (parsed == common::Provider::claude) {
      auto invocation = TRY(managed_runtime::claude_adapter_invocation(app));
      return std::vector<std::string>{invocation.node_program, path_text::lossy(invocation.adapter_script)};
    }
    // Everything that is neither Codex nor Claude ends up here, including names that
    // parse_provider does not recognise.
    auto invocation = TRY(managed_runtime::opencode_adapter_invocation(app));
    return std::vector<std::string>{invocation.node_program, path_text::lossy(invocation.adapter_script), "--opencode-bin",
                                    invocation.opencode_program.value_or("")};
  };
}

AccountCheckProgram account_check_program_for(const app::AppHandle& app) {
  // An override registered with an empty function counts as no override, so callers do not receive
  // a function that throws when called.
  if (auto overrides = app.try_state<AccountCheckOverrides>(); overrides && overrides->program) return overrides->program;
  return application_account_check_program();
}

Result<process_runner::CommandOutput> account_check_output(child_process::Command command, std::chrono::nanoseconds timeout) {
  auto output = process_runner::command_output_with_timeout(std::move(command), timeout, "Account check");
  if (output) return std::move(*output);
  if (output.error().kind == process_runner::CommandOutputError::Kind::TimedOut)
    return fail("Account check timed out before receiving a provider response.");
  return fail(output.error().message());
}

Result<CheckOutput> run_check_child(child_process::Command command, std::chrono::nanoseconds timeout,
                                    const std::vector<std::string>& secret_texts) {
  // With no input attached, the child reads end of file at once instead of waiting on the
  // application's own input.
  command.stdin_mode(child_process::Stdio::null);
  auto output = account_check_output(std::move(command), timeout);
  // The runner's error text is redacted too, so both ways out of this function obey the same rule.
  // Output is decoded before redaction, which therefore works on text and not on raw bytes.
  if (!output) return fail(redact_child_output(output.error(), secret_texts));
  return CheckOutput{output->status, redact_child_output(lossy(output->stdout_bytes), secret_texts),
                     redact_child_output(lossy(output->stderr_bytes), secret_texts)};
}

CheckVerdict parse_provider_readiness(std::string_view stdout_text) {
  const auto lines = common::split_lines(stdout_text);
  // Reads from the end so that the latest status wins: {"status":"starting"} followed by
  // {"status":"ready"} is a success. Objects without a string "status" are passed over, so
  // trailing log objects do not hide the verdict.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    auto value = object_of(*it);
    if (!value) continue;
    const std::string* status = string_member(*value, "status");
    if (!status) continue;
    const std::string* message = string_member(*value, "message");
    std::string text = message && !is_blank(*message) ? std::string(common::utf8::trim(*message)) : std::string(kUndetermined);
    if (*status == "ready") {
      const std::string* plan = string_member(*value, "planType");
      return ProviderReadiness{std::move(text), plan ? std::optional<std::string>(*plan) : std::nullopt};
    }
    // The status word itself becomes the failure code, so "expired" gives the code "expired".
    return std::unexpected(LiveCheckFailure{std::move(text), *status});
  }
  return std::unexpected(LiveCheckFailure::uncoded("Account check returned no readiness status."));
}

bool is_diagnostic_noise_line(std::string_view line) {
  const std::string_view t = common::utf8::trim(line);
  if (t.empty() || t.starts_with("at ") || t.starts_with("node:internal") || t.starts_with("Node.js v") ||
      t.starts_with("ErrorCaptureStackTrace") || t.starts_with("code:") || t == "{" || t == "}")
    return true;
  // Catches the underlines that point into source code: "^^^^" or "~~~ |" is noise, while "^
  // unexpected token" has other characters and is kept.
  return t.find_first_not_of("^|~ ") == std::string_view::npos;
}

std::string cut_status_message(std::string_view text) {
  if (text.size() <= kStatusMessageBytes) return std::string(text);
  // If a two-byte character covers bytes 499 and 500, the cut falls at 499. The ellipsis takes
  // three bytes in UTF-8, so a cut message is at most 503 bytes long.
  return std::string(text.substr(0, common::utf8::floor_char_boundary(text, kStatusMessageBytes))) + "\u2026";
}

LiveCheckFailure live_check_failure_with_log(std::string_view label, const app::AppHandle& app,
                                             std::string_view stdout_text, std::string_view stderr_text) {
  auto failure = failure_from_events(stdout_text);
  if (!failure) failure = failure_from_stderr(stderr_text);
  if (!failure) {
    // Noise is not accepted as a fallback here, unlike for stderr, so stdout holding just "}"
    // leads to the general sentence below.
    if (auto line = first_telling_line(stdout_text, /*fall_back_to_noise=*/false))
      failure = LiveCheckFailure::uncoded(std::move(*line));
  }
  // The cut must come before the log path is added; otherwise a long message could lose the path.
  if (failure) failure->message = cut_status_message(failure->message);
  else failure = LiveCheckFailure::uncoded("Account check failed without provider output.");
  // A capture that cannot be written leaves the message without a path, and the check's own
  // failure is still reported.
  if (auto path = logging::append_live_check_capture(app.log_context(), label, stdout_text, stderr_text))
    failure->message += " (full output: " + path_text::lossy(*path) + ")";
  return std::move(*failure);
}

std::chrono::milliseconds readiness_deadline(std::chrono::milliseconds check_time) {
  constexpr std::chrono::milliseconds kVerdictMargin{1500};
  // The two margins meet at 6 s, where a quarter is 1,500 ms. A 4 s check gives up 1,000 ms and
  // leaves the adapter 3,000 ms.
  return check_time - std::min(kVerdictMargin, check_time / 4);
}

std::chrono::seconds account_check_timeout() {
  return common::seconds_setting_or(kAccountCheckSecondsVariable, kAccountCheckTimeout, [](const std::string& why) {
    logging::backend_log("[ACCOUNT_CHECK] event=timeout_setting_ignored " + why);
  });
}

CheckVerdict run_codex_readiness_check(const app::AppHandle& app, const db::LoginProfile& profile,
                                       const MaterializedRuntimeCredentials& credentials) {
  auto argv = account_check_program_for(app)(app, common::provider_name(common::Provider::codex));
  if (!argv) return std::unexpected(LiveCheckFailure::uncoded(argv.error()));
  child_process::Command command = command_of(*argv);
  command.arg("--readiness-check").env("PATH", cli_path::build_tool_path());
  // Set after PATH, so a credential variable of the same name would replace the value above.
  for (const auto& [name, value] : credentials.env) command.env(name, value);
  auto output = run_check_child(std::move(command), account_check_timeout(), credentials.secret_texts);
  if (!output) return std::unexpected(LiveCheckFailure::uncoded(output.error()));
  return verdict_of(app, "codex account check (profile " + profile.id + ")", *output);
}

CheckVerdict run_claude_readiness_check(const app::AppHandle& app, const db::LoginProfile& profile,
                                        const std::optional<MaterializedRuntimeCredentials>& credentials) {
  auto argv = account_check_program_for(app)(app, common::provider_name(common::Provider::claude));
  if (!argv) return std::unexpected(LiveCheckFailure::uncoded(argv.error()));
  child_process::Command command = command_of(*argv);
  std::error_code ec;
  command.arg("--readiness-check").current_dir(fs::temp_directory_path(ec)).env("PATH", cli_path::build_tool_path());
  if (credentials) {
    // Must run before the profile's variables are set, or it could remove the ones just added.
    scrub_claude_auth_env(command);
    for (const auto& [name, value] : credentials->env) command.env(name, value);
  }
  const std::vector<std::string> secrets = credentials ? credentials->secret_texts : std::vector<std::string>{};
  // Read once and used for both the adapter's deadline and the runner's limit, so the two cannot
  // come from different settings. The seconds convert to milliseconds on the call, which makes
  // count() a number of milliseconds.
  const std::chrono::seconds timeout = account_check_timeout();
  command.env(std::string(kReadinessDeadlineVariable), std::to_string(readiness_deadline(timeout).count()));
  auto output = run_check_child(std::move(command), timeout, secrets);
  if (!output) return std::unexpected(LiveCheckFailure::uncoded(output.error()));
  return verdict_of(app, "claude account check (profile " + profile.id + ")", *output);
}

}  // namespace login_profiles
