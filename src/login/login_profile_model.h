// The vocabulary of login profiles: providers and their authentication types, statuses, the
// configuration without secrets, the redacted hint that stands for a secret, the texts that ask
// the user to log in, and the records that cross the command boundary. The row itself is
// db::LoginProfile; its secret lives in a CredentialVault and never appears in any of these.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/json_fields.h"
#include "common/provider.h"
#include "common/result.h"
#include "db/login_profiles/login_profiles.h"

namespace login_profiles {

using db::LoginProfile;

// ---- Providers and authentication types ----
inline constexpr std::string_view kCodex = common::provider_name(common::Provider::codex);
inline constexpr std::string_view kClaude = common::provider_name(common::Provider::claude);
inline constexpr std::string_view kOpenCode = common::provider_name(common::Provider::opencode);
inline constexpr std::string_view kOpenCodeAuth = common::provider_facts(common::Provider::opencode).account_auth_type;

// "codex", "claude" or "opencode", exactly.
bool is_supported_provider(std::string_view provider);
// Succeeds for the pairs each provider accepts (exact comparison of normalised text); otherwise
// "auth type {auth_type} is not supported for provider {provider}".
Status validate_auth_type(std::string_view provider, std::string_view auth_type);
// ("codex", "codex_chatgpt_session") and ("claude", "claude_oauth") get their secret from a
// provider sign-in, so such a profile may be saved without one.
bool secret_comes_from_sign_in(std::string_view provider, std::string_view auth_type);

// A profile id names the profile's folder under the cache (its runtime homes), so it must be one
// plain path component: ASCII letters, digits, ".", "-" and "_", and neither "." nor "..".
bool is_plain_profile_id(std::string_view id);

// ---- Statuses ----
enum class ProfileStatus { unchecked, checking, ready, auth_missing, usage_limited, invalid, unknown_error, runtime_error, error };
// The stored text of a status ("unchecked", "auth_missing", ...).
std::string_view status_text(ProfileStatus status);

// The status a failure text stands for: auth_missing, usage_limited, invalid or unknown_error,
// by the first group of substrings the ASCII-lower-cased text contains.
ProfileStatus status_from_live_check_error(std::string_view message);

// ---- Secrets and what stands for them ----
inline constexpr std::string_view kOpenCodeHint = "Managed OpenCode credentials";
// Shows at most the last 4 characters of the trimmed secret: "•••••" alone when it is shorter than
// 24 bytes, else "•••••" followed by its last 4 characters. Never fails.
std::string redacted_secret_hint(std::string_view secret);

// Drops, at every depth, object members whose key looks like it names a secret: the key,
// ASCII-lower-cased with "_" and "-" removed, contains "secret", "token", "password", "credential",
// "authjson", "apikey", "privatekey" or "accesskey". Arrays keep length and order; other values
// are kept unchanged (strings are not inspected).
common::Json sanitize_config(common::Json value);

// A JSON parser's message without the text it last read, which would be part of a secret.
std::string parse_error_without_input(std::string message);

// Whole seconds since the Unix epoch; 0 before it.
int64_t unix_timestamp();

// The text that asks the user to log in to a provider: "Log in to Codex in Managed Accounts.",
// likewise Claude and OpenCode (exact provider names), else
// "Open Managed Accounts and log in to this coding agent.".
std::string provider_login_required_message(std::string_view provider);

// ---- Records at the command boundary ----

// The argument `request` of upsert_login_profile: an object with these camelCase keys (unknown
// keys ignored) or an array of the seven values in this order. `secret` is write-only.
struct UpsertLoginProfileRequest {
  std::optional<std::string> id;
  std::string provider;
  std::string display_name;
  std::string auth_type;
  std::optional<std::string> secret;
  common::Json config;  // null when absent
  std::optional<bool> make_default;
};
constexpr auto describe(json_read::Tag<UpsertLoginProfileRequest>) {
  using json_fields::field;
  using R = UpsertLoginProfileRequest;
  return json_fields::record<R>(
      {.name = "UpsertLoginProfileRequest", .module_path = "login_profiles"}, field<"id">(&R::id),
      field<"provider">(&R::provider), field<"display_name">(&R::display_name), field<"auth_type">(&R::auth_type),
      field<"secret">(&R::secret), field<"config">(&R::config), field<"make_default">(&R::make_default));
}
// Its own strict reader (the described keys): "missing field `provider`" before any type is
// checked, "invalid type: ..., expected struct UpsertLoginProfileRequest"; an array must hold all
// seven values. A mistyped `secret` is described by its type only, never its value.
Result<UpsertLoginProfileRequest> read_json(const common::Json& value, json_read::Tag<UpsertLoginProfileRequest>);

// The payload of the typed event "login-profiles:changed": {"profileId", "status"}.
inline constexpr std::string_view kLoginProfilesChangedEvent = "login-profiles:changed";
struct LoginProfilesChangedEvent {
  std::string profile_id;
  std::string status;
};
constexpr auto describe(json_read::Tag<LoginProfilesChangedEvent>) {
  using json_fields::field;
  using R = LoginProfilesChangedEvent;
  return json_fields::record<R>({.name = "LoginProfilesChangedEvent", .module_path = "login_profiles"},
                                field<"profile_id">(&R::profile_id), field<"status">(&R::status));
}
using json_fields::writer::to_json;
common::Json login_profiles_changed_payload(const LoginProfile& profile);

}  // namespace login_profiles
