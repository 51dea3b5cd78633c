// The vault the application uses: secrets live in the platform's secure storage (secure_store),
// service "com.quillbay.quillbay.login-profiles", one item per account. Secrets that older
// installations kept in plain files (legacy_secret_file.h) move into the keyring on first read.
//
// Texts besides the keyring's own (secure_store.h), which pass through unchanged:
//   "Login profile credentials are missing. Reconnect this profile in Logins and try again."
//       no item and no legacy file
//   "Could not access login profile credentials: {}"   the legacy file exists but cannot be read
//   "could not resolve app data directory", "failed to delete login profile secret fallback {}: {}"
//   "{keyring}; also failed to delete legacy credential file: {file}"   both removals failed
#pragma once

#include "app/app_handle.h"
#include "login/credential_vault.h"
#include "login/secure_store.h"

namespace login_profiles {

class KeyringCredentialVault final : public CredentialVault {
 public:
  // Holds nothing but the keyring, which must outlive the vault.
  explicit KeyringCredentialVault(secure_store::Keyring& keyring = secure_store::system_keyring())
      : keyring_(keyring) {}

  // Writes the keyring item, then deletes the legacy file; a failed deletion is reported although
  // the keyring holds the new secret.
  Status set_secret(std::string_view account, std::string_view secret) override;
  // The keyring item (and a stale legacy file is deleted: its failure is the result); without an
  // item, the legacy file is moved into the keyring and returned.
  Result<std::string> get_secret(std::string_view account) override;
  // Removes the item and the legacy file; both are attempted.
  Status delete_secret(std::string_view account) override;

 private:
  secure_store::Keyring& keyring_;
};

// Managed state that puts another keyring behind the application's vaults (tests and benchmarks).
struct KeyringOverride {
  secure_store::Keyring* keyring = nullptr;
};
// The override's keyring when one is registered, else the system keyring.
secure_store::Keyring& keyring_for(const app::AppHandle& app);

}  // namespace login_profiles
