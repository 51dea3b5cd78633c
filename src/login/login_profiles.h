// Creating, changing and choosing login profiles: the row in the store (db::Store) together
// with its one secret in a CredentialVault. The secret never leaves through a reply, an error text
// or a log line; only read_opencode_login_profile_auth hands an OpenCode auth document back.
//
// Store and vault texts pass through unchanged. Calls block on the store and the keyring; they
// hold no lock of their own (two concurrent saves can both pass the duplicate test).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_handle.h"
#include "common/result.h"
#include "db/login_profiles/login_profiles.h"
#include "db/store.h"
#include "login/credential_vault.h"
#include "login/login_profile_model.h"

namespace login_profiles {

struct ProfileLifecycle;

// Validates and writes a profile with its secret, in this order (the first failure is returned):
//   provider trimmed and lower-cased, else "unsupported login provider: {as sent}"; the auth type
//   likewise and validate_auth_type; the id (trimmed; a new UUID when absent or blank) must be one
//   plain path component, else "login profile id must be letters, digits, \".\", \"-\" or \"_\"";
//   "display name is required"; an existing id of another provider is refused with
//   "login profile {id} belongs to provider {stored}"; without a new secret
//   "a secret is required for managed login profiles" unless the profile exists or its secret comes
//   from a sign-in; an OpenCode secret must be a JSON object ("OpenCode auth must be valid auth.json
//   content: {parser}", "OpenCode auth.json must contain a JSON object."); no other profile of the
//   same provider and auth type may hold the same trimmed secret ("a matching {provider} login
//   profile already exists: {display name}").
// A new secret is stored (trimmed) before the row; when the row write then fails, the previous
// secret is put back (or the new item removed), so a checked row never meets an untested secret.
// A new secret makes the profile "unchecked" and clears its message and check time; without one,
// status, message, hint and check time stay. makeDefault absent keeps the flag (a new profile
// becomes the default); a default clears the provider's other defaults.
Result<LoginProfile> upsert_login_profile_with_vault(db::Store& store, CredentialVault& vault,
                                                     const UpsertLoginProfileRequest& request);

// The save command's body: ends the profile's readiness generation (when the request names an id
// and the lifecycle hook is set), saves with upsert_login_profile_with_vault, then brings the
// profile's runtime files in line with a new secret: a Codex ChatGPT login rewrites the auth.json
// of its Codex home below the cache directory, and an OpenCode auth document goes to the
// lifecycle's after_opencode_auth_saved (whose result is the reply). A failure there is returned
// although the profile is saved. lifecycle is the application's hooks, null when it has none.
Result<LoginProfile> upsert_login_profile(const app::AppHandle& app, db::Store& store, CredentialVault& vault,
                                          const ProfileLifecycle* lifecycle, const UpsertLoginProfileRequest& request);

// Makes the profile the provider's only default (none clears the provider's default) and returns
// every profile. "login profile {id} does not belong to provider {provider}" changes nothing.
Result<std::vector<LoginProfile>> set_default_login_profile(db::Store& store, std::string_view provider,
                                                            const std::optional<std::string>& profile_id);

// The stored auth document of an OpenCode profile; other profiles give
// "auth.json can only be read for OpenCode login profiles.".
Result<std::string> read_opencode_login_profile_auth(db::Store& store, CredentialVault& vault,
                                                     std::string_view profile_id);

// The stored row of a profile (no secret); a missing profile fails as the store's read does.
Result<LoginProfile> load_login_profile(db::Store& store, std::string_view profile_id);

// Sets the status and its message (none clears it) and stamps the check and update times with
// now; keeps everything else, plan type included. Returns the row as stored.
Result<LoginProfile> mark_login_profile_status(db::Store& store, std::string_view profile_id, ProfileStatus status,
                                               const std::optional<std::string>& status_message);

// The profile a run of the provider uses, from a list in store order: the requested id when it is
// one of the provider's; else the ready default, the first ready, the default, the first; else none.
std::optional<LoginProfile> select_login_profile_for_provider(const std::vector<LoginProfile>& profiles,
                                                              std::string_view provider,
                                                              const std::optional<std::string>& requested_id);

// Codex, Claude and OpenCode runs need a profile: "{Codex|Claude|OpenCode} agent runs require an
// Quillbay login profile; refusing to fall back to global CLI credentials.". Other agent types pass.
Status require_managed_login_profile(std::string_view agent_type, const std::optional<std::string>& login_profile_id);

// Sends "login-profiles:changed" {"profileId", "status"}; a failure to send is ignored.
void emit_login_profiles_changed(const app::AppHandle& app, const LoginProfile& profile);

}  // namespace login_profiles
