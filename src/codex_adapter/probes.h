// The adapter's three probes, each one process printing one line: readiness (is Codex installed,
// runnable and signed in), rate limits (the account's usage windows) and the model list; and the
// helpers they share with a turn: the command-line probe and the account and rate-limit mappings.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codex_adapter/adapter_error.h"
#include "common/json.h"

namespace codex_adapter {

// The command-line probes' deadlines; tests pass shorter ones.
struct ProbeDeadlines {
  std::chrono::milliseconds version{std::chrono::seconds(15)};       // codex --version
  std::chrono::milliseconds login_status{std::chrono::seconds(10)};  // codex login status
};

// The longest output excerpt a command-line probe keeps, in characters.
inline constexpr size_t kProbeExcerptChars = 500;

// Runs the Codex program once with the arguments (CODEX_HOME and PATH set, output piped, standard
// input inherited) and never fails: {"ok": exited with 0, "exit_code": code or null for a signal,
// "output_excerpt": standard output then standard error, lossy UTF-8, white space runs collapsed
// to single spaces, the first 500 characters}; or {"ok": false, "error_type": "timeout"} when the
// deadline passed (the child's group is killed), or the operating system's error text of the start.
// Output is read while the child runs, so a chatty child never stalls into a time-out.
common::Json run_codex_probe(const std::string& codex_bin, const std::vector<std::string>& arguments,
                             const std::string& codex_home, std::chrono::milliseconds timeout);

// What the program says its version is: the first line of its standard output, else of its
// standard error, that is not blank and is not a warning (a line starting "WARNING" in any case,
// which Codex prints when it dislikes its home or temporary folder), trimmed; none without one.
std::optional<std::string> version_line(std::string_view stdout_text, std::string_view stderr_text);

// The words of text (split at Unicode white space) joined with single spaces, first max_chars kept.
std::string output_excerpt(const std::string& text, size_t max_chars = kProbeExcerptChars);

// {"type"} of an account object whose "type" is a string, plus "planType" (else "plan_type") for a
// "chatgpt" account that has one; none otherwise.
std::optional<common::Json> sanitize_account(const common::Json& account);

// The rate-limit record: {"credits", "kind": "codex", "limitId", "limitName", "planType",
// "primary", "secondary"}, camelCase keys winning over snake_case ones even when null.
common::Json map_rate_limits(const common::Json& value);
// {"resetsAt", "usedPercent", "windowDurationMins"} of a window, or null for a missing one.
common::Json map_rate_limit_window(const common::Json& value);

// One model record of the catalogue, or none for an entry that is hidden or has no usable "id".
std::optional<common::Json> model_record(const common::Json& entry, const common::Json& source_version, int64_t checked_at);

// "--readiness-check": the readiness record; every failure is a status inside it. An account/read
// reply without an account that asks for no sign-in ("requiresOpenaiAuth" false: the configured
// model provider brings its own key) counts as ready.
common::Json readiness_record(const std::string& managed_path, const ProbeDeadlines& deadlines = {});

// "--rate-limits-read": the rate-limit record, or the JSON null when the reply had none.
AdapterResult<common::Json> read_rate_limits(const std::string& managed_path);

// "--list-models": the "model_catalog" record, pages followed by their cursors; "sourceVersion" is
// the version line of "--version" (null without one).
AdapterResult<common::Json> list_models(const std::string& managed_path, const ProbeDeadlines& deadlines = {});

// `CODEX_HOME={home} codex -c 'cli_auth_credentials_store="file"' login --device-auth`, the home
// single-quoted when it holds characters a shell would read.
std::string recommended_login_command(const std::string& codex_home);

}  // namespace codex_adapter
