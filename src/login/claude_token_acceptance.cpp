/*
 * Takes a setup token through storage, one trial run and the final status change, with the last
 * function driving the other two in that order. The trial gets the token from its argument, not
 * from the keyring, so both steps trim it for themselves. The first error ends the sequence and
 * goes back to the caller, and no "error" status is written here.
 */
#include "login/claude_token_acceptance.h"

#include <filesystem>

#include "common/text_forms.h"
#include "common/utf8.h"
#include "login/account_checks.h"
#include "login/auth_state.h"
#include "login/credentials.h"
#include "login/keyring_credential_vault.h"
#include "login/login_profile_model.h"
#include "login/login_profiles.h"

namespace login_profiles {

namespace {

using common::is_blank;

}  // namespace

Status persist_claude_oauth_token(const app::AppHandle& app, db::Store& store, std::string_view profile_id,
                                  std::string_view token) {
  const LoginProfile profile =
      TRY(store.read([&](db::ReadTx& tx) { return db::login_profiles::get_login_profile(tx, profile_id); }));
  if (profile.provider != kClaude || profile.auth_type != "claude_oauth") return {};
  const std::string_view trimmed = common::utf8::trim(token);
  if (trimmed.empty()) return fail("Claude setup token is empty.");
  // Both checks come before the vault is opened, so a blank or unrecognised token leaves the
  // stored secret and the row as they were.
  if (!is_recognized_claude_setup_token(trimmed))
    return fail("The supplied credential is not a recognized Claude setup token.");
  KeyringCredentialVault vault(keyring_for(app));
  return store_login_state(store, vault, profile_id, trimmed, redacted_secret_hint(trimmed));
}

Status run_claude_oauth_connect_smoke_check(const app::AppHandle& app, std::string_view token) {
  const std::string trimmed(common::utf8::trim(token));
  auto program = account_check_program_for(app)(app, kClaude);
  if (!program) return fail("Claude login validation failed: " + program.error());
  // front() and begin() + 1 below need at least one element.
  if (program->empty()) return fail("Claude login validation failed: no Claude adapter program");
  child_process::Command command(program->front());
  command.args(std::vector<std::string>(program->begin() + 1, program->end()));
  command.arg("--readiness-check");
  std::error_code ec;
  const auto temp = std::filesystem::temp_directory_path(ec);
  command.current_dir(ec ? std::filesystem::path("/tmp") : temp);
  // Comes before the token is set, so the scrub cannot take away the variable added next.
  scrub_claude_auth_env(command);
  command.env("CLAUDE_CODE_OAUTH_TOKEN", trimmed);
  // The output is redacted (Claude tokens, and this token as it is) before anything reads it.
  const Result<CheckOutput> checked = run_check_child(std::move(command), kClaudeSmokeCheckTimeout, {trimmed});
  // The shutdown ended the check: what it left says nothing about the token.
  if (stop_gate::stop_begun()) return stop_gate::ended_by_the_stop();
  // A wrapper error, such as the time-out text, leaves here without the "Claude login validation
  // failed" prefix.
  const CheckOutput output = TRY(checked);
  // Both are required: a "ready" verdict with exit code 1 fails, and so does exit code 0 with any
  // other status.
  if (output.status.success() && parse_provider_readiness(output.stdout_text)) return {};
  if (is_blank(output.stdout_text) && is_blank(output.stderr_text))
    return fail("Claude login validation exited with " + output.status.to_string() + ".");
  const LiveCheckFailure failure =
      live_check_failure_with_log("claude oauth connect smoke check", app, output.stdout_text, output.stderr_text);
  return fail("Claude login validation failed: " + failure.message);
}

Result<db::LoginProfile> finish_claude_oauth_login_success(const app::AppHandle& app, db::Store& store,
                                                           std::string_view profile_id, std::string_view token) {
  TRY(persist_claude_oauth_token(app, store, profile_id, token));
  TRY(run_claude_oauth_connect_smoke_check(app, token));
  // The event below carries the row this returns, so nothing is announced unless the status was
  // stored.
  LoginProfile ready = TRY(mark_login_profile_status(store, profile_id, ProfileStatus::ready, "Claude account connected."));
  emit_login_profiles_changed(app, ready);
  return ready;
}

}  // namespace login_profiles
