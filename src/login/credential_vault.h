// Where login profiles keep their secrets: one secret per vault account. Functions that read or
// write secrets take a CredentialVault, so that the application passes the keyring vault and tests
// may pass another.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace login_profiles {

// The keyring service of every login profile's item.
inline constexpr std::string_view kLoginProfilesService = "com.quillbay.quillbay.login-profiles";

// "login-profile:{profile_id}:primary": the vault account of a profile's secret, also written into
// the row's secret_ref. Every caller derives the account this way.
std::string secret_account_id(std::string_view profile_id);

class CredentialVault {
 public:
  virtual ~CredentialVault() = default;
  // Stores the text under the account, replacing any previous one. Callers trim before storing.
  virtual Status set_secret(std::string_view account, std::string_view secret) = 0;
  // The stored text, exactly as stored.
  virtual Result<std::string> get_secret(std::string_view account) = 0;
  // Removes the secret; a missing secret is no error.
  virtual Status delete_secret(std::string_view account) = 0;
};

}  // namespace login_profiles
