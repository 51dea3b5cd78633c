#include "login/launch_gate.h"

#include "common/text_forms.h"
#include "log/logging.h"
#include "common/utf8.h"
#include "login/login_profiles.h"

namespace login_profiles {
namespace {

using common::single_line;

}  // namespace

Result<LoginProfile> ensure_login_profile_ready_with_vault(const app::AppHandle& app, db::Store& store,
                                                           CredentialVault& vault, std::string_view profile_id) {
  LoginProfile profile =
      TRY(store.read([&](db::ReadTx& tx) { return db::login_profiles::get_login_profile(tx, profile_id); }));
  if (profile.status != status_text(ProfileStatus::ready) || !is_supported_provider(profile.provider) ||
      !validate_auth_type(profile.provider, profile.auth_type))
    return fail(provider_login_required_message(profile.provider));

  std::string reason;
  if (auto secret = vault.get_secret(secret_account_id(profile_id))) {
    if (!common::utf8::trim(*secret).empty()) return profile;
    reason = "stored credential is empty";
  } else {
    reason = std::move(secret.error());
  }
  (void)mark_login_profile_auth_missing(app, store, profile_id, reason);
  return fail(provider_login_required_message(profile.provider));
}

Result<LoginProfile> mark_login_profile_auth_missing(const app::AppHandle& app, db::Store& store,
                                                     std::string_view profile_id, std::string_view reason) {
  const LoginProfile profile =
      TRY(store.read([&](db::ReadTx& tx) { return db::login_profiles::get_login_profile(tx, profile_id); }));
  logging::backend_log("[LOGIN_PROFILE] event=credentials_unavailable profile_id=" + single_line(profile_id) +
                       " reason=" + single_line(reason));
  const LoginProfile marked = TRY(store.write([&](db::Tx& tx) {
    return db::login_profiles::mark_login_profile_status(tx, profile_id, status_text(ProfileStatus::auth_missing),
                                                         provider_login_required_message(profile.provider),
                                                         std::nullopt, tx.now_unix_seconds());
  }));
  emit_login_profiles_changed(app, marked);
  return marked;
}

}  // namespace login_profiles
