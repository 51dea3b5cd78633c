// What other parts of the login subsystem do when a profile is saved or deleted: the readiness
// checks, the OpenCode auth file and the provider sign-ins. Those parts register one
// ProfileLifecycle as managed state of the application; the save and delete commands call
// whichever hooks are set, and do without the rest.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "app/app_handle.h"
#include "common/result.h"
#include "db/login_profiles/login_profiles.h"
#include "db/store.h"

namespace login_profiles {

struct ProfileLifecycle {
  // Ends the profile's readiness generation, so that a check still running for it finishes as
  // superseded. Called before a save or delete, whatever its outcome.
  std::function<void(std::string_view profile_id)> end_readiness_generation;
  // Stops a pending provider sign-in of the profile (kills and reaps its child). Called before the
  // row of a deleted profile goes.
  std::function<void(std::string_view profile_id)> stop_pending_sign_in;
  // After an OpenCode auth document was saved: rewrite the profile's auth file and start its
  // account check; its result (the profile in "checking") is the save's reply.
  std::function<Result<db::LoginProfile>(const app::AppHandle& app, const db::LoginProfile& saved)> after_opencode_auth_saved;
};

// The hooks of the account checks and sign-ins: the readiness generation, a pending Claude sign-in
// stopped on deletion, and for a saved OpenCode auth document
// its auth file rewritten from the keyring and a check started in the application's store, which
// the hooks keep. Managed by the set-up sequence.
ProfileLifecycle account_check_lifecycle(std::shared_ptr<db::Store> store);

}  // namespace login_profiles
