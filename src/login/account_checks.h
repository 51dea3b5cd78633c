// Account checks of Codex and Claude profiles: the provider's managed adapter in its readiness mode
// with the profile's credentials, at most 12 seconds, and its verdict read from standard output.
// Also the pieces every account check shares (the OpenCode check too): the child wrapper, the
// verdict reader, and the readable message of a failed check with its full output kept in
// "live-checks.log".
//
// Everything a child printed passes through the credentials' redaction (Claude tokens and the
// profile's own secret, output_redaction.h) before it is kept, logged or shown.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_handle.h"
#include "common/result.h"
#include "db/login_profiles/login_profiles.h"
#include "login/credentials.h"
#include "process/child_process.h"
#include "process/process_runner.h"

namespace login_profiles {

inline constexpr std::chrono::seconds kAccountCheckTimeout{12};
// The variable that sets another time for Codex and Claude account checks, in whole seconds from 1
// to 3600: for a machine known to be slow or busy, such as a test suite's. Any other value is
// logged and kAccountCheckTimeout holds.
inline constexpr std::string_view kAccountCheckSecondsVariable = "QUILLBAY_ACCOUNT_CHECK_SECONDS";
// The variable that gives the Claude adapter its own deadline for its verdict, in milliseconds from
// its start (readiness_deadline).
inline constexpr std::string_view kReadinessDeadlineVariable = "QUILLBAY_READINESS_DEADLINE_MS";

// How long a Codex or Claude account check may take: kAccountCheckTimeout, or what
// kAccountCheckSecondsVariable says.
std::chrono::seconds account_check_timeout();

// The Claude adapter's deadline for a check that may take check_time: 1.5 s before it, or a quarter
// of it before it when that is less (a check of under 6 s), so that the verdict always comes before
// the caller stops waiting and the deadline is never below three quarters of the check's time:
// 10.5 s of 12 s, 750 ms of 1 s.
std::chrono::milliseconds readiness_deadline(std::chrono::milliseconds check_time);
inline constexpr std::chrono::seconds kOpenCodeCheckTimeout{120};

// A working account: the sentence to show with "ready" and the provider's plan, when reported.
struct ProviderReadiness {
  std::string message;
  std::optional<std::string> plan_type;
  bool operator==(const ProviderReadiness&) const = default;
};
// A failed check: the sentence that explains it and, when known, a machine-readable reason.
struct LiveCheckFailure {
  std::string message;
  std::optional<std::string> code;
  static LiveCheckFailure uncoded(std::string message) { return {std::move(message), std::nullopt}; }
  bool operator==(const LiveCheckFailure&) const = default;
};
using CheckVerdict = std::expected<ProviderReadiness, LiveCheckFailure>;

// The programs the checks start, before their mode flags: for "codex" the adapter command line
// (this executable in its adapter mode), for "claude" the node program and the staged script, for
// "opencode" the node program, the staged script, "--opencode-bin" and the OpenCode executable.
// Preparing them may install the managed runtime first; its framed errors pass through.
using AccountCheckProgram = std::function<Result<std::vector<std::string>>(const app::AppHandle&, std::string_view provider)>;
AccountCheckProgram application_account_check_program();

// Managed state for tests and benchmarks: stand-in programs.
struct AccountCheckOverrides {
  AccountCheckProgram program;
};
// The override's program when one is registered, else the application's.
AccountCheckProgram account_check_program_for(const app::AppHandle& app);

// Runs the child under the deadline with the label "Account check"
// (process_runner::command_output_with_timeout, so whatever the child left running in its group is
// ended once it has exited): a time-out becomes "Account check timed out before receiving a provider
// response.", every other failure the runner's message.
Result<process_runner::CommandOutput> account_check_output(child_process::Command command, std::chrono::nanoseconds timeout);

// The last line of output that reads as a JSON object with a string "status": "ready" gives
// success with the trimmed "message" (or "Account readiness could not be determined.") and a string
// "planType"; any other status a failure coded with it. None: "Account check returned no readiness
// status.".
CheckVerdict parse_provider_readiness(std::string_view stdout_text);

// Node stack frames, marker lines and other lines that explain nothing.
bool is_diagnostic_noise_line(std::string_view line);

// The message of a failed check, from (in this order) the first error event, the first stop event
// with final content, the first telling line of standard error (a missing module names the OpenCode
// or Claude runtime), the first telling line of standard output, else "Account check failed
// without provider output."; cut to 500 bytes + "…"; the whole output appended to
// "live-checks.log" under label, and " (full output: {path})" added when that worked. The texts
// must be redacted already.
LiveCheckFailure live_check_failure_with_log(std::string_view label, const app::AppHandle& app,
                                             std::string_view stdout_text, std::string_view stderr_text);

// text cut to its longest prefix of at most 500 bytes ending on a character boundary, plus "…",
// when it is longer than 500 bytes; else unchanged.
std::string cut_status_message(std::string_view text);

// The Codex adapter with "--readiness-check" (working directory the application's, PATH the tool
// path, the credentials' variables on top). A key profile is given a private Codex home holding an
// API-key auth.json, so the adapter's account read reports the key's account without a network.
CheckVerdict run_codex_readiness_check(const app::AppHandle& app, const db::LoginProfile& profile,
                                       const MaterializedRuntimeCredentials& credentials);

// The Claude node adapter with "--readiness-check" in the temporary folder, PATH the tool path;
// with credentials the inherited Claude variables are removed first, without them the child keeps
// the application's environment.
CheckVerdict run_claude_readiness_check(const app::AppHandle& app, const db::LoginProfile& profile,
                                        const std::optional<MaterializedRuntimeCredentials>& credentials);

// What a readiness child's run ended with, redacted: shared by the three checks.
struct CheckOutput {
  child_process::ExitStatus status;
  std::string stdout_text;
  std::string stderr_text;
};
// Runs the prepared command and decodes and redacts its output; an error is the wrapper's text.
Result<CheckOutput> run_check_child(child_process::Command command, std::chrono::nanoseconds timeout,
                                    const std::vector<std::string>& secret_texts);

}  // namespace login_profiles
