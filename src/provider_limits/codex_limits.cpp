/*
 * Reads a Codex usage report by running the adapter as a child process and turning its failures
 * into error texts. The application's entry checks the provider name, the next function gathers
 * adapter command, deadline, vault and store into a CodexLimitsRead, and the innermost one runs
 * the child. Credentials are resolved before the child starts, and a login it refreshed is written
 * back only once its output has passed the checks.
 */
#include "provider_limits/codex_limits.h"

#include "common/ascii_case.h"
#include "common/json.h"
#include "common/provider.h"
#include "common/utf8.h"
#include "db/store.h"
#include "login/auth_state.h"
#include "login/credentials.h"
#include "login/keyring_credential_vault.h"
#include "login/output_redaction.h"
#include "process/cli_path.h"
#include "process/process_runner.h"

namespace runtime_readiness {

using common::ascii_lower;

namespace {

std::string trimmed_text(const std::vector<unsigned char>& bytes) {
  const std::string text = common::utf8::decode_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  return std::string(common::utf8::trim(text));
}

}  // namespace

Result<std::string> read_codex_provider_limits(const CodexLimitsRead& read) {
  child_process::Command command(read.adapter.program);
  command.args(read.adapter.args).arg("--rate-limits-read");
  command.stdin_mode(child_process::Stdio::null).new_process_group();
  command.env("PATH", cli_path::build_tool_path());

  std::optional<login_profiles::MaterializedRuntimeCredentials> credentials;
  // The store and the vault are dereferenced from here on, so a read with a profile must have both
  // set; without one they may stay null.
  if (read.profile_id) {
    credentials = TRY(login_profiles::resolve_runtime_credentials(*read.store, *read.vault, *read.profile_id,
                                                                  read.runtime_root));
    // The provider is known only from the resolved credentials, so a mismatch is found after they
    // have been materialised.
    if (credentials->provider != login_profiles::kCodex)
      return fail("Login profile " + *read.profile_id + " is for " + credentials->provider + ", not codex");
    for (const auto& [key, value] : credentials->env) command.env(key, value);
  }
  // What the child prints is shown without the credentials it ran with.
  auto shown = [&](const std::string& text) {
    return credentials ? login_profiles::redact_child_output(text, *credentials) : login_profiles::redact_claude_tokens(text);
  };

  auto output = process_runner::command_output_with_timeout(std::move(command), read.timeout, std::string(kProviderLimitsLabel));
  // The runner's message can carry the child's standard error, as it does on a timeout, so it is
  // redacted too.
  if (!output) return fail(shown(output.error().message()));
  const std::string out = trimmed_text(output->stdout_bytes);
  const std::string err = trimmed_text(output->stderr_bytes);

  // The exit status is judged before the output: a child that prints valid JSON and exits with 1
  // still fails, with exit=1 in the text.
  if (!output->status.success()) {
    const auto code = output->status.code();
    return fail(std::string(kProviderLimitsLabel) + " failed. exit=" + (code ? std::to_string(*code) : "unknown") +
                " stderr=" + shown(err));
  }
  if (out.empty()) return fail(std::string(kProviderLimitsLabel) + " produced no output. stderr=" + shown(err));
  // Parsing is only a test: the parsed value is dropped and the child's own text is handed back,
  // so key order and number forms stay as printed.
  if (auto parsed = common::parse_json(out); !parsed)
    return fail("Failed to parse Codex provider limit refresh output: " + shown(parsed.error()) + ". output=" + shown(out));

  if (credentials && credentials->auth_type == "codex_chatgpt_session" && credentials->codex_home)
    TRY(login_profiles::persist_codex_auth_state(*read.store, *read.vault, *read.profile_id, *credentials->codex_home));
  return out;
}

Result<std::string> read_codex_provider_limits(const app::AppHandle& app, db::Store* store,
                                               const std::optional<std::string>& profile_id) {
  CodexLimitsRead read;
  read.adapter = TRY(runtime_scripts::codex_adapter_command(app));
  read.profile_id = profile_id;
  if (auto deadline = app.try_state<ProviderLimitsDeadline>()) read.timeout = deadline->timeout;
  // read.vault points at this local, so the read must finish before this function returns, as the
  // direct call at the end ensures.
  login_profiles::KeyringCredentialVault vault;
  if (profile_id) {
    if (app.dirs().cache_dir.empty()) return fail("Could not resolve app cache dir: no cache directory is known");
    if (!store) return fail("Could not open the store: it is not open yet");
    read.runtime_root = app.dirs().cache_dir;
    read.store = store;
    read.vault = &vault;
  }
  return read_codex_provider_limits(read);
}

Result<std::string> refresh_provider_limits(const app::AppHandle& app, db::Store* store, std::string_view provider,
                                            const std::optional<std::string>& profile_id) {
  // " Codex " becomes "codex" and is accepted; the error below shows this normalised form, not the
  // caller's spelling.
  const std::string normalised = ascii_lower(common::utf8::trim(provider));
  if (!common::is_provider(normalised, common::Provider::codex))
    return fail("Unsupported provider for usage refresh: " + normalised);
  return read_codex_provider_limits(app, store, profile_id);
}

}  // namespace runtime_readiness
