// A run's record of the login profile it uses, kept in the assistant node's execution data.
#pragma once

#include "common/json.h"
#include "db/login_profiles/login_profiles.h"

namespace login_profiles {

// When execution_data is an object: "meta" is added as an empty object when absent and, when
// "meta" is an object, it receives "login_profile_id", "login_profile_name",
// "login_profile_provider", "login_profile_auth_type" and "login_profile_redacted_hint" (null
// without a hint). Any other value, or a "meta" that is not an object, comes back unchanged.
common::Json metadata_with_login_profile(common::Json execution_data, const db::LoginProfile& profile);

}  // namespace login_profiles
