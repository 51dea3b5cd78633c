// The readiness coordinator: starts a profile's account check on a thread of its own and answers at
// once with the profile in "checking"; keeps at most one check per profile; and lets a check write
// its status only while its generation is current, so a check whose profile was saved, re-checked
// or deleted meanwhile never writes an outdated result (a save makes it start again with the new
// settings). Every outcome becomes exactly one status and message.
//
// Lock order: the coordinator's lock, then the store's. The "checking" write and the final write
// happen under the coordinator's lock, so an invalidation either precedes a write (which is then
// skipped) or follows it.
//
// Log lines: "[LOGIN_PROFILE] event=readiness_failed profile_id={} status={} reason={}",
// "[LOGIN_PROFILE] event=readiness_check_error profile_id={} reason={}",
// "[LOGIN_PROFILE] event=readiness_superseded profile_id={} old_generation={} new_generation={}".
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_handle.h"
#include "common/result.h"
#include "db/login_profiles/login_profiles.h"
#include "db/store.h"
#include "login/account_checks.h"
#include "login/credential_vault.h"
#include "login/login_profile_model.h"
#include "process/stop_gate.h"

namespace login_profiles {

inline constexpr std::string_view kCheckingMessage = "Testing account credentials without starting an agent run.";
inline constexpr std::string_view kCouldNotVerifyMessage = "Quillbay could not verify this account. Try again.";
// The status of a failed check: the failure code's table first, then the managed-runtime phrases
// ("runtime_error"), then status_from_live_check_error.
ProfileStatus classify_live_check_failure(const LiveCheckFailure& failure);
// The message written with a failure status (a runtime error keeps its own text, cut to 500 bytes).
std::string failure_status_message(ProfileStatus status, const LiveCheckFailure& failure, std::string_view provider);

// Marks the profile "checking" (sends "login-profiles:changed") and starts its check, or, while a
// check of the profile runs, returns the stored profile and starts nothing (providers is then
// dropped). providers narrows an OpenCode check. A thread that cannot start completes the check
// with "unknown_error" and the generic message. The check's thread keeps the store. Texts: the store's.
Result<db::LoginProfile> enqueue_login_profile_readiness_check(const app::AppHandle& app,
                                                               std::shared_ptr<db::Store> store,
                                                               std::string_view profile_id,
                                                               std::optional<std::vector<std::string>> providers);

// Ends the profile's current generation: a check still running for it finishes as superseded.
void invalidate_readiness_generation(std::string_view profile_id);

// In the store: marks every profile not already being checked "checking" (one write), reads the
// list afresh and starts their checks (results ignored); returns that list.
Result<std::vector<db::LoginProfile>> check_all_login_profile_readiness(const app::AppHandle& app,
                                                                        std::shared_ptr<db::Store> store);

// One check, repeated with the current generation while it is superseded; writes the final status
// when its generation is current and returns the written profile. A profile that cannot be loaded
// writes "unknown_error" with kCouldNotVerifyMessage (the reason goes to the log). A check that
// ends once the application is shutting down writes nothing and fails with the stop's text (stop_gate::kEndedByTheStop).
Result<db::LoginProfile> run_readiness_flight(const app::AppHandle& app, db::Store& store, CredentialVault& vault,
                                              std::string_view profile_id, uint64_t generation,
                                              const std::optional<std::vector<std::string>>& providers);

// Whether a check of the profile is running (for tests and shutdown).
bool readiness_check_running(std::string_view profile_id);

}  // namespace login_profiles
