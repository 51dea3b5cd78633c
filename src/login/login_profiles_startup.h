// What start-up repairs of login profiles: a process that ended during a sign-in or account check
// leaves its profile "checking"; the next start resets it so the user can check again.
#pragma once

#include <cstdint>

#include "common/result.h"
#include "db/store.h"

namespace login_profiles {

inline constexpr const char* kInterruptedCheckMessage =
    "Previous sign in or account check was interrupted. Re-check or reconnect this account.";

// Sets every "checking" profile to "unchecked" with kInterruptedCheckMessage (plan type cleared,
// checked now), in one store write; returns how many. A store failure is returned and changes
// nothing.
Result<uint64_t> reconcile_login_profiles_on_startup(db::Store& store);

}  // namespace login_profiles
