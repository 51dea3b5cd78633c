// Deleting a login profile: its row and its secret go together, or neither does.
#pragma once

#include <string_view>

#include "common/result.h"
#include "db/login_profiles/login_profiles.h"
#include "db/store.h"
#include "login/credential_vault.h"

namespace login_profiles {

// Removes the row (refused by the store with "cannot delete login profile while {n} active run(s)
// use it"; row and secret then stay), then the secret of the id's account (also when there was no
// row). When the secret cannot be removed the row is written back unchanged, with its secret_ref
// and without touching other defaults, and the vault's error is returned; should that restore
// fail too: "{vault error}; also failed to restore login profile after credential deletion failed:
// {store error}".
Status delete_login_profile_with_vault(db::Store& store, CredentialVault& vault, std::string_view profile_id);

}  // namespace login_profiles
