#include "login/profile_deletion.h"

namespace login_profiles {

Status delete_login_profile_with_vault(db::Store& store, CredentialVault& vault, std::string_view profile_id) {
  auto deleted =
      TRY(store.write([&](db::Tx& tx) { return db::login_profiles::delete_login_profile_metadata(tx, profile_id); }));
  auto removed = vault.delete_secret(secret_account_id(profile_id));
  if (removed || !deleted) return removed;
  auto restored = store.write([&](db::Tx& tx) {
    return db::login_profiles::write_login_profile_metadata(tx, deleted->profile, deleted->secret_ref,
                                                            /*clear_other_defaults=*/false);
  });
  if (!restored)
    return fail(removed.error() + "; also failed to restore login profile after credential deletion failed: " +
                restored.error());
  return removed;
}

}  // namespace login_profiles
