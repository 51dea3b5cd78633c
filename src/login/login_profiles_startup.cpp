#include "login/login_profiles_startup.h"

namespace login_profiles {

Result<uint64_t> reconcile_login_profiles_on_startup(db::TelemetryDb& store) {
  uint64_t reset = 0;
  for (const auto& profile : TRY(store.list_login_profiles())) {
    if (profile.status != "checking") continue;
    TRY(store.mark_login_profile_status(profile.id, "unchecked", std::string(kInterruptedCheckMessage), std::nullopt,
                                        store.now_unix_seconds()));
    ++reset;
  }
  return reset;
}

}  // namespace login_profiles
