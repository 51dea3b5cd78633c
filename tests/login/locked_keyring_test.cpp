// A locked keyring is reported at once, never unlocked (which could wait on a prompt). A test
// binary of its own: the keyring stays locked for the rest of the process.
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/ids.h"
#include "login/keyring_credential_vault.h"
#include "support/secret_service_daemon.h"
#include "support/temp_dir.h"

namespace {

TEST(SecretServiceKeyring, ALockedKeyringIsReportedNotUnlocked) {
  test_support::TempDir config;
  setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  auto& daemon = test_support::SecretServiceDaemon::shared();
  ASSERT_TRUE(daemon.running());
  login_profiles::KeyringCredentialVault vault;
  const auto account = login_profiles::secret_account_id(common::new_uuid_v4());
  ASSERT_TRUE(vault.set_secret(account, "k"));
  ASSERT_TRUE(daemon.lock_login_keyring());
  auto error_of = [](const auto& result) { return result ? std::string("succeeded") : result.error(); };
  const std::string read = error_of(vault.get_secret(account));
  const std::string write = error_of(vault.set_secret(account, "k2"));
  const std::string removal = error_of(vault.delete_secret(account));
  for (const auto& error : {read, write, removal})
    EXPECT_TRUE(error.starts_with("Couldn't access platform secure storage: ")) << error;
}

}  // namespace
