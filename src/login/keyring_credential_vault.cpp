#include "login/keyring_credential_vault.h"

#include "login/legacy_secret_file.h"

namespace login_profiles {

std::string secret_account_id(std::string_view profile_id) {
  return "login-profile:" + std::string(profile_id) + ":primary";
}

namespace {

std::unexpected<std::string> keyring_failure(const secure_store::Error& error) { return fail(error.message); }

}  // namespace

Status KeyringCredentialVault::set_secret(std::string_view account, std::string_view secret) {
  auto entry = secure_store::open_entry(kLoginProfilesService, account, keyring_);
  if (!entry) return keyring_failure(entry.error());
  if (auto stored = secure_store::set_password(*entry, secret); !stored) return keyring_failure(stored.error());
  return delete_file_secret(account);
}

Result<std::string> KeyringCredentialVault::get_secret(std::string_view account) {
  auto entry = secure_store::open_entry(kLoginProfilesService, account, keyring_);
  if (!entry) return keyring_failure(entry.error());
  auto password = entry->get_password();
  if (password) {
    TRY(delete_file_secret(account));
    return std::move(*password);
  }
  if (password.error().kind != secure_store::ErrorKind::no_entry) return keyring_failure(password.error());

  // No item: an older installation may still hold the secret in its file. Migrate it.
  auto legacy = TRY(read_file_secret(account));
  if (!legacy) return fail(std::string(kCredentialsMissingText));
  if (auto stored = secure_store::set_password(*entry, *legacy); !stored) return keyring_failure(stored.error());
  TRY(delete_file_secret(account));
  return std::move(*legacy);
}

Status KeyringCredentialVault::delete_secret(std::string_view account) {
  auto entry = secure_store::open_entry(kLoginProfilesService, account, keyring_);
  if (!entry) return keyring_failure(entry.error());
  std::optional<std::string> keyring_error;
  if (auto removed = entry->delete_credential(); !removed && removed.error().kind != secure_store::ErrorKind::no_entry)
    keyring_error = removed.error().message;
  auto file_removed = delete_file_secret(account);
  if (keyring_error && !file_removed)
    return fail(*keyring_error + "; also failed to delete legacy credential file: " + file_removed.error());
  if (keyring_error) return fail(*keyring_error);
  return file_removed;
}

secure_store::Keyring& keyring_for(const app::AppHandle& app) {
  if (auto override_keyring = app.try_state<KeyringOverride>(); override_keyring && override_keyring->keyring)
    return *override_keyring->keyring;
  return secure_store::system_keyring();
}

}  // namespace login_profiles
