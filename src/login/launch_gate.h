// The launch gate: whether a run may start with a login profile, decided from stored state alone
// (no provider program is started, no provider contacted). The profile must exist, be "ready",
// name a supported provider with one of its auth types, and its secret must be readable and not
// blank. An unreadable or blank secret is recorded on the profile ("auth_missing" with the
// provider's login text) so that the profile list shows a new login is needed.
#pragma once

#include <string_view>

#include "app/app_handle.h"
#include "common/result.h"
#include "db/login_profiles/login_profiles.h"
#include "db/store.h"
#include "login/credential_vault.h"
#include "login/login_profile_model.h"

namespace login_profiles {

// Returns the profile exactly as loaded (the secret read is discarded). Errors, first failing
// step first: the store's lookup text ("login profile not found: {id}"); a profile not "ready",
// of an unknown provider or with an auth type not its provider's gives the provider's login text
// (provider_login_required_message) and marks nothing; a vault failure or a blank secret marks
// the profile (mark_login_profile_auth_missing, whose own failure is swallowed) and gives the
// login text.
Result<LoginProfile> ensure_login_profile_ready_with_vault(const app::AppHandle& app, db::Store& store,
                                                           CredentialVault& vault, std::string_view profile_id);

// Marks a profile "auth_missing" with its provider's login text (plan type cleared, checked now),
// after logging "[LOGIN_PROFILE] event=credentials_unavailable profile_id={id} reason={reason}"
// (the reason goes only to the log), then emits "login-profiles:changed". A missing profile
// fails with the store's text and logs nothing; a failed write sends no event.
Result<LoginProfile> mark_login_profile_auth_missing(const app::AppHandle& app, db::Store& store,
                                                     std::string_view profile_id, std::string_view reason);

}  // namespace login_profiles
