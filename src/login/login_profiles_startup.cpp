#include "login/login_profiles_startup.h"

#include "db/login_profiles/login_profiles.h"

namespace login_profiles {

Result<uint64_t> reconcile_login_profiles_on_startup(db::Store& store) {
  return store.write([](db::Tx& tx) -> Result<uint64_t> {
    uint64_t reset = 0;
    for (const auto& profile : TRY(db::login_profiles::list_login_profiles(tx))) {
      if (profile.status != "checking") continue;
      TRY(db::login_profiles::mark_login_profile_status(tx, profile.id, "unchecked",
                                                        std::string(kInterruptedCheckMessage), std::nullopt,
                                                        tx.now_unix_seconds()));
      ++reset;
    }
    return reset;
  });
}

}  // namespace login_profiles
