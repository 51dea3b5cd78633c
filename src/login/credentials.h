// Turning a stored login profile into what one child process needs: environment variables and,
// for the two authentication types that keep their login in files, a prepared runtime home
// (runtime_homes.h). Every child that works with a profile's credentials is started with this:
// agent runs, account checks, the provider-limits read and the model-catalogue refresh.
//
// The branch is chosen by the exact authentication type alone. Settings come from the profile's
// configuration and, for Claude's three cloud types, from the secret (a JSON object; text that
// does not parse counts as an empty object); a value in the secret wins over the configuration,
// and the skip flags are set only for a configuration value of JSON true.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_handle.h"
#include "common/json.h"
#include "common/result.h"
#include "db/store.h"
#include "login/credential_vault.h"
#include "login/login_profile_model.h"
#include "process/child_process.h"

namespace login_profiles {

// One profile's credentials for one child. The caller keeps the id with the two paths to persist
// the login state after the child (auth_state.h).
struct MaterializedRuntimeCredentials {
  std::string profile_id;
  std::string provider;   // as stored
  std::string auth_type;  // as stored
  std::optional<std::filesystem::path> codex_home;          // "codex_chatgpt_session" only
  std::optional<std::filesystem::path> opencode_auth_path;  // "opencode_auth" only
  std::map<std::string, std::string> env;                   // set on the child, over inherited ones
  // The texts of the secret that must not show in the child's captured output (output_redaction.h):
  // never sent anywhere, only searched for.
  std::vector<std::string> secret_texts;
};

// Materialises the profile with its secret. Errors: "Claude login profile has no stored token.
// Reconnect this profile.", "This Claude profile was connected with an older login flow. Reconnect
// it to mint a long-lived token.", "OpenCode auth must be valid auth.json content: {}", "OpenCode
// auth.json must contain a JSON object.", "external CLI login profiles cannot be materialized",
// "unsupported login profile auth type: {}", and the home preparation's texts. A failure may leave
// a partly prepared home, which the next materialisation prepares again. A Codex key profile gets,
// besides its key variables, CODEX_HOME of its own key home (prepare_codex_key_home), never ~/.codex.
Result<MaterializedRuntimeCredentials> materialize_runtime_credentials(LoginProfile profile, std::string secret,
                                                                       const std::filesystem::path& runtime_root);

// Loads the profile and its secret (their texts pass through unchanged), then materialises. The
// profile's status is not looked at: callers that need a ready profile pass the launch gate first.
Result<MaterializedRuntimeCredentials> resolve_runtime_credentials(db::Store& store, CredentialVault& vault,
                                                                   std::string_view profile_id,
                                                                   const std::filesystem::path& runtime_root);

// The same for an agent run's spawn; a failure whose text reads as a missing login
// (status_from_live_check_error gives auth_missing) also marks the profile "auth_missing"
// (mark_login_profile_auth_missing; its own failure is ignored). The text is returned unchanged.
Result<MaterializedRuntimeCredentials> resolve_runtime_credentials_for_launch_with_vault(
    const app::AppHandle& app, db::Store& store, CredentialVault& vault, std::string_view profile_id,
    const std::filesystem::path& runtime_root);
// ... with the keyring vault.
Result<MaterializedRuntimeCredentials> resolve_runtime_credentials_for_launch(const app::AppHandle& app,
                                                                              db::Store& store,
                                                                              std::string_view profile_id,
                                                                              const std::filesystem::path& runtime_root);

// Gives a Claude program the tool PATH and none of the Claude credentials it would inherit
// (ANTHROPIC_API_KEY, ANTHROPIC_AUTH_TOKEN, ANTHROPIC_BASE_URL, ANTHROPIC_MODEL, the three
// ANTHROPIC_DEFAULT_*_MODEL, CLAUDE_CODE_OAUTH_TOKEN, CLAUDE_CONFIG_DIR); the caller then sets its own.
void scrub_claude_auth_env(child_process::Command& command);

// The prefix every Claude token starts with, and the two kind markers of a setup token.
inline constexpr std::string_view kClaudeTokenPrefix = "sk-ant-";
inline constexpr std::string_view kClaudeSetupTokenKind = "oat";
inline constexpr std::string_view kClaudeShortSetupTokenKind = "at";

// The prefix's byte that the searches below look for first: the rarest one in terminal output,
// so that a memchr for it skips almost everything and each hit is checked in place.
inline constexpr size_t kClaudeTokenPrefixAnchor = 1;  // the "k"

// The first place at or after `from` where text holds kClaudeTokenPrefix, or npos.
size_t find_claude_token_prefix(std::string_view text, size_t from = 0);

// A token character is an ASCII letter, digit, "-" or "_".
bool is_claude_token_char(char c);
// "sk-ant-" + "oat" or "at" + two digits + "-", at least 40 bytes, token characters only.
bool is_recognized_claude_setup_token(std::string_view text);

}  // namespace login_profiles
