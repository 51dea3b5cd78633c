/*
 * Runs account checks in the background and decides whether a finished check may still write its
 * result. A check is claimed under the coordinator's lock, which raises the profile's generation,
 * registers a flight and stores "checking"; a thread then runs the provider's check without that
 * lock. At the end the lock is taken again and the generations are compared: equal means the
 * status is written, different means another round with the newer number. Completing the flight
 * comes last and lets the profile be claimed again, so every path after a claim has to reach it.
 */
#include "login/readiness_coordinator.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "common/ascii_case.h"
#include "common/owned_threads.h"
#include "common/provider.h"
#include "common/text_forms.h"
#include "log/logging.h"
#include "login/auth_state.h"
#include "login/credentials.h"
#include "login/keyring_credential_vault.h"
#include "login/login_profiles.h"
#include "login/claude_setup_login.h"
#include "login/opencode_check.h"
#include "login/profile_lifecycle.h"

namespace login_profiles {

using common::ascii_lower;

namespace {

using common::single_line;

void log_check_error(std::string_view profile_id, std::string_view reason) {
  logging::backend_log("[LOGIN_PROFILE] event=readiness_check_error profile_id=" + single_line(profile_id) +
                       " reason=" + single_line(reason));
}

// One running check: its identity is the shared object; the outcome is kept for whoever waits.
struct ReadinessFlight {
  // Guards the outcome alone; membership in the coordinator's map is guarded by the coordinator's
  // own mutex.
  std::mutex mutex;
  std::condition_variable completed;
  std::optional<Result<db::LoginProfile>> outcome;
};

// The process's checks: each profile's generation and its running check (a named singleton).
// It is never destroyed: a check thread still ending while the process exits must not find it gone.
class ReadinessCoordinator {
 public:
  static ReadinessCoordinator& instance() {
    static auto* coordinator = new ReadinessCoordinator;
    return *coordinator;
  }
  // Guards both maps, and is also held across the status writes that depend on a generation.
  std::mutex mutex;
  // Numbers go up and entries are not removed when a check ends, so an old check cannot meet its
  // own number again. A profile without an entry counts as generation 0.
  std::map<std::string, uint64_t, std::less<>> generations;
  // An entry here is what makes a profile count as being checked.
  std::map<std::string, std::shared_ptr<ReadinessFlight>, std::less<>> in_flight;

  // The caller must hold the mutex. Looking up an unknown profile does not add an entry.
  uint64_t generation_locked(std::string_view profile_id) const {
    auto it = generations.find(profile_id);
    return it == generations.end() ? 0 : it->second;
  }
};

// Unregisters the flight first and publishes the outcome second, so whoever is woken by the
// outcome no longer finds this flight registered. The two locks are taken one after the other, not
// nested. The caller must not hold the coordinator's mutex, which is not recursive.
void complete_readiness_flight(std::string_view profile_id, const std::shared_ptr<ReadinessFlight>& flight,
                               Result<db::LoginProfile> outcome) {
  auto& coordinator = ReadinessCoordinator::instance();
  {
    std::lock_guard lock(coordinator.mutex);
    auto it = coordinator.in_flight.find(profile_id);
    // Comparing the pointer keeps a late completion from removing a different flight registered
    // under the same profile id.
    if (it != coordinator.in_flight.end() && it->second == flight) coordinator.in_flight.erase(it);
  }
  {
    std::lock_guard lock(flight->mutex);
    flight->outcome = std::move(outcome);
  }
  flight->completed.notify_all();
}

// The provider's check with the profile's credentials; every error becomes a failure.
CheckVerdict check_profile(const app::AppHandle& app, db::Store& store, CredentialVault& vault,
                           const db::LoginProfile& profile, const std::optional<std::vector<std::string>>& providers) {
  const std::string& provider = profile.provider;
  const std::optional<common::Provider> parsed = common::parse_provider(provider);
  // This case has to come before the credentials are resolved: the check of an external CLI
  // profile runs without any from here.
  if (parsed == common::Provider::claude && profile.auth_type == "external_cli")
    return run_claude_readiness_check(app, profile, std::nullopt);
  if (!parsed)
    return std::unexpected(LiveCheckFailure::uncoded("Unsupported login profile auth type: " + profile.auth_type));
  auto credentials = resolve_runtime_credentials(store, vault, profile.id, app.dirs().cache_dir);
  if (!credentials) return std::unexpected(LiveCheckFailure::uncoded(credentials.error()));
  // The resolved credentials name their own provider; a mismatch ends the check before they are
  // handed to the wrong provider's check.
  if (credentials->provider != provider)
    return std::unexpected(LiveCheckFailure::uncoded("Login profile is for " + credentials->provider + ", not " + provider + "."));
  if (parsed == common::Provider::claude) return run_claude_readiness_check(app, profile, *credentials);
  if (parsed == common::Provider::codex) {
    CheckVerdict verdict = run_codex_readiness_check(app, profile, *credentials);
    // The auth state in this folder is stored back after a successful check, and a failed one
    // leaves the stored state alone. If storing it fails, the whole check counts as failed,
    // although the provider accepted the account.
    if (verdict && credentials->codex_home) {
      if (auto kept = persist_codex_auth_state(store, vault, profile.id, *credentials->codex_home); !kept)
        return std::unexpected(LiveCheckFailure::uncoded(kept.error()));
    }
    return verdict;
  }
  // Reached by a parsed provider that is neither Claude nor Codex. It is the one check that uses
  // the providers filter, and its auth file is kept under the same rule as the Codex folder.
  CheckVerdict verdict = run_opencode_readiness_check(app, store, profile, *credentials, providers);
  if (verdict && credentials->opencode_auth_path) {
    if (auto kept = persist_opencode_auth_state(store, vault, profile.id, *credentials->opencode_auth_path); !kept)
      return std::unexpected(LiveCheckFailure::uncoded(kept.error()));
  }
  return verdict;
}

Result<db::LoginProfile> write_status(db::Store& store, std::string_view profile_id, std::string_view status,
                                      const std::optional<std::string>& message,
                                      const std::optional<std::string>& plan_type) {
  return store.write([&](db::Tx& tx) {
    return db::login_profiles::mark_login_profile_status(tx, profile_id, status, message, plan_type, tx.now_unix_seconds());
  });
}

// The check thread: runs the flight, reports its end and completes it whatever happens.
void run_check_thread(app::AppHandle app, std::shared_ptr<db::Store> store, std::string profile_id,
                      std::optional<std::vector<std::string>> providers, uint64_t generation,
                      std::shared_ptr<ReadinessFlight> flight) {
  // The arguments are taken by value because this runs after the starting call may have returned.
  Result<db::LoginProfile> outcome = fail("Account check ended without a result.");
  try {
    // Built inside the try block, so an exception from opening the keyring also becomes a failed
    // outcome and the flight is still completed.
    KeyringCredentialVault vault(keyring_for(app));
    outcome = run_readiness_flight(app, *store, vault, profile_id, generation, providers);
  } catch (const std::exception& e) {
    outcome = fail(std::string("Account check failed: ") + e.what());
  }
  // Listeners are told after a written status; a failure leaves just a log line. This must precede
  // the completion, which moves the outcome away.
  if (!outcome) log_check_error(profile_id, outcome.error());
  else emit_login_profiles_changed(app, *outcome);
  complete_readiness_flight(profile_id, flight, std::move(outcome));
}

// A check this caller started: its flight, generation and the profile as marked "checking".
struct ClaimedCheck {
  std::string profile_id;
  uint64_t generation = 0;
  std::shared_ptr<ReadinessFlight> flight;
  db::LoginProfile checking;
};

// Starts a flight for each profile not already being checked and marks them all "checking" in one
// write, under the coordinator's hold, so no invalidation can fall between a start and its mark.
// A failed write ends every flight it started with the store's text.
Result<std::vector<ClaimedCheck>> claim_readiness_checks(db::Store& store, const std::vector<std::string>& profile_ids) {
  auto& coordinator = ReadinessCoordinator::instance();
  std::vector<ClaimedCheck> claimed;
  std::unique_lock lock(coordinator.mutex);
  for (const auto& id : profile_ids) {
    // An id listed twice is claimed once, since its first appearance has already put it into the
    // map.
    if (coordinator.in_flight.contains(id)) continue;
    if (std::any_of(claimed.begin(), claimed.end(), [&](const ClaimedCheck& c) { return c.profile_id == id; })) continue;
    // Raising the number also outdates results based on an earlier one: a profile at generation 3
    // is checked as 4, and a profile never seen before as 1.
    ClaimedCheck check{id, ++coordinator.generations[id], std::make_shared<ReadinessFlight>(), {}};
    coordinator.in_flight.emplace(id, check.flight);
    claimed.push_back(std::move(check));
  }
  if (claimed.empty()) return claimed;
  // One failing profile makes the lambda return its error, and then the whole batch is treated as
  // not started.
  auto marked = store.write([&](db::Tx& tx) -> Status {
    for (auto& check : claimed)
      check.checking = TRY(db::login_profiles::mark_login_profile_status(
          tx, check.profile_id, status_text(ProfileStatus::checking), std::string(kCheckingMessage), std::nullopt,
          tx.now_unix_seconds()));
    return {};
  });
  // The lock must go before the failure path below, because completing a flight locks the same
  // mutex.
  lock.unlock();
  if (!marked) {
    // The raised generations are not taken back; a gap in the numbers does no harm, as they are
    // compared for equality.
    for (const auto& check : claimed) complete_readiness_flight(check.profile_id, check.flight, fail(marked.error()));
    return fail(marked.error());
  }
  return claimed;
}

// Runs the claimed check on a thread of its own. A thread that cannot start ends the check here,
// as a check that could not be carried out.
void start_check_thread(const app::AppHandle& app, const std::shared_ptr<db::Store>& store, ClaimedCheck check,
                        std::optional<std::vector<std::string>> providers) {
  try {
    // The id, generation and flight are copied out of the claim, not moved, because the catch
    // block still needs them if the thread cannot start.
    common::owned_threads::start([app, store, profile_id = check.profile_id, providers = std::move(providers),
                                  generation = check.generation, flight = check.flight]() mutable {
      run_check_thread(app, std::move(store), std::move(profile_id), std::move(providers), generation,
                       std::move(flight));
    });
  } catch (const std::exception& e) {
    auto& coordinator = ReadinessCoordinator::instance();
    const std::string reason = std::string("Could not start the account check: ") + e.what();
    log_check_error(check.profile_id, reason);
    // Remains the outcome when the generation has moved on meanwhile: the flight then completes
    // with this reason, and neither a status nor a change event goes out.
    Result<db::LoginProfile> written = fail(reason);
    {
      // Comparison and write share one hold of the lock, as in run_readiness_flight, so an
      // invalidation cannot slip in between.
      std::lock_guard lock(coordinator.mutex);
      if (coordinator.generation_locked(check.profile_id) == check.generation)
        written = write_status(*store, check.profile_id, status_text(ProfileStatus::unknown_error),
                               std::string(kCouldNotVerifyMessage), std::nullopt);
    }
    if (written) emit_login_profiles_changed(app, *written);
    complete_readiness_flight(check.profile_id, check.flight, written);
  }
}

// Starts many claimed checks from one helper thread. Created from the caller, each new check thread
// starts its work (store reads, a child) at once and competes with the caller for the processor, so
// starting fifty cost the caller hundreds of milliseconds on a busy machine; this way it pays for one.
void start_check_threads(const app::AppHandle& app, std::shared_ptr<db::Store> store, std::vector<ClaimedCheck> checks) {
  // No provider filter is passed, so checks started in bulk are not narrowed.
  auto start_all = [app, store](std::vector<ClaimedCheck>& pending) {
    for (auto& check : pending) start_check_thread(app, store, std::move(check), std::nullopt);
  };
  // A single check gains nothing from a helper thread and is started directly.
  if (checks.size() > 1) {
    // Shared ownership lets the claims survive a failed thread start. Had they been moved into the
    // lambda, they would be lost with it, and their flights would stay registered for good.
    auto shared = std::make_shared<std::vector<ClaimedCheck>>(std::move(checks));
    try {
      common::owned_threads::start([start_all, shared] { start_all(*shared); });
      return;
    } catch (const std::exception&) {
      checks = std::move(*shared);  // no helper thread: the caller starts them itself
    }
  }
  start_all(checks);
}

}  // namespace

// Goes from the most specific evidence to the least, and a code that is not listed falls through
// to the message. With an unlisted code and the message "Runtime archive is damaged", the
// lowercased text contains "runtime archive", so the result is runtime_error.
ProfileStatus classify_live_check_failure(const LiveCheckFailure& failure) {
  if (failure.code) {
    const std::string& code = *failure.code;
    for (std::string_view c : {"auth_error", "auth_missing", "codex_auth_missing", "claude_auth_missing"})
      if (code == c) return ProfileStatus::auth_missing;
    if (code == "rate_limited" || code == "usage_limited") return ProfileStatus::usage_limited;
    for (std::string_view c : {"codex_cli_missing", "codex_cli_outdated", "node_runtime_missing", "claude_runtime_missing",
                               "opencode_runtime_missing"})
      if (code == c) return ProfileStatus::runtime_error;
    // Decided here so that the wording of the message cannot turn a closed transport into some
    // other status.
    if (code == "codex_transport_closed") return ProfileStatus::unknown_error;
  }
  // The phrases below must be written in lower case to match. The fallback after them receives the
  // message in its original case.
  const std::string lower = ascii_lower(failure.message);
  for (std::string_view phrase : {"managed runtime", "managed opencode runtime", "managed codex runtime",
                                  "managed claude runtime", "runtime archive", "content fingerprint mismatch"})
    if (lower.find(phrase) != std::string::npos) return ProfileStatus::runtime_error;
  return status_from_live_check_error(failure.message);
}

// Just a runtime error shows the failure's own text to the user. The other statuses get prepared
// texts, and the original reason is found in the log line written by run_readiness_flight.
std::string failure_status_message(ProfileStatus status, const LiveCheckFailure& failure, std::string_view provider) {
  switch (status) {
    case ProfileStatus::runtime_error: return cut_status_message(failure.message);
    case ProfileStatus::usage_limited: return "This account has reached its usage limit.";
    case ProfileStatus::invalid: return "This account configuration is no longer valid. Reconnect it.";
    case ProfileStatus::auth_missing: return provider_login_required_message(provider);
    default: return std::string(kCouldNotVerifyMessage);
  }
}

Result<db::LoginProfile> enqueue_login_profile_readiness_check(const app::AppHandle& app,
                                                               std::shared_ptr<db::Store> store,
                                                               std::string_view profile_id,
                                                               std::optional<std::vector<std::string>> providers) {
  auto claimed = TRY(claim_readiness_checks(*store, {std::string(profile_id)}));
  // Nothing claimed means a check of this profile is already running, so the caller gets the
  // profile as stored at this moment.
  if (claimed.empty())
    return store->read([&](db::ReadTx& tx) { return db::login_profiles::get_login_profile(tx, profile_id); });
  ClaimedCheck& check = claimed.front();
  // Copied because the claim is moved into the thread start below, while the reply still needs the
  // profile.
  db::LoginProfile checking = check.checking;
  // Sent before the thread starts, so the "checking" event cannot arrive after the event with the
  // result.
  emit_login_profiles_changed(app, checking);
  start_check_thread(app, store, std::move(check), std::move(providers));
  return checking;
}

// Does not stop a running check or remove its flight; the check notices the new number when it
// tries to write. Do not call this inside a store transaction: check writes take this mutex first
// and the store second, so the reverse order could deadlock.
void invalidate_readiness_generation(std::string_view profile_id) {
  auto& coordinator = ReadinessCoordinator::instance();
  std::lock_guard lock(coordinator.mutex);
  ++coordinator.generations[std::string(profile_id)];
}

// Stays true until the flight is completed, which is after its final status write. The answer may
// be outdated as soon as the lock is released.
bool readiness_check_running(std::string_view profile_id) {
  auto& coordinator = ReadinessCoordinator::instance();
  std::lock_guard lock(coordinator.mutex);
  return coordinator.in_flight.contains(profile_id);
}

Result<std::vector<db::LoginProfile>> check_all_login_profile_readiness(const app::AppHandle& app,
                                                                        std::shared_ptr<db::Store> store) {
  auto list = [&] { return store->read([](db::ReadTx& tx) { return db::login_profiles::list_login_profiles(tx); }); };
  std::vector<std::string> ids;
  for (const auto& profile : TRY(list())) ids.push_back(profile.id);
  // One "checking" write for all of them, then the list as it now stands, then the threads.
  auto claimed = TRY(claim_readiness_checks(*store, ids));
  for (const auto& check : claimed) emit_login_profiles_changed(app, check.checking);
  // Read before the threads start, so that quick checks do not already replace "checking" in the
  // reply.
  auto listed = list();
  // Runs even if the second list read failed. The claims are already registered and marked, and
  // without their threads those profiles would remain in "checking" and could not be claimed
  // again.
  start_check_threads(app, std::move(store), std::move(claimed));
  return listed;
}

Result<db::LoginProfile> run_readiness_flight(const app::AppHandle& app, db::Store& store, CredentialVault& vault,
                                              std::string_view profile_id, uint64_t generation,
                                              const std::optional<std::vector<std::string>>& providers) {
  auto& coordinator = ReadinessCoordinator::instance();
  // Leaves the loop by a return: a written status, a failed write, or the application's stop.
  for (;;) {
    // Once the application's stop has begun no new check starts.
    TRY(stop_gate::check_open());
    // The attempt: an error (no profile, no cache folder) or the outcome to write.
    Result<std::tuple<ProfileStatus, std::string, std::optional<std::string>>> attempt = fail("");
    // Loaded anew in each round, so a check repeated after a save works with the saved settings.
    auto profile = store.read([&](db::ReadTx& tx) { return db::login_profiles::get_login_profile(tx, profile_id); });
    if (!profile) {
      attempt = fail(profile.error());
    } else if (app.dirs().cache_dir.empty()) {
      attempt = fail("Could not resolve app cache dir: no cache directory is known");
    } else {
      // Runs without the coordinator's lock, since a provider check can take long and saves,
      // deletions and other checks need that lock meanwhile.
      CheckVerdict verdict = check_profile(app, store, vault, *profile, providers);
      // The shutdown ended the check's child: what it left behind is no verdict on the account.
      // The profile stays "checking", which the next start resets.
      if (stop_gate::stop_begun()) return stop_gate::ended_by_the_stop();
      if (verdict) {
        attempt = std::tuple{ProfileStatus::ready, verdict->message, verdict->plan_type};
      } else {
        const ProfileStatus status = classify_live_check_failure(verdict.error());
        logging::backend_log("[LOGIN_PROFILE] event=readiness_failed profile_id=" + single_line(profile_id) + " status=" +
                             std::string(status_text(status)) + " reason=" + single_line(verdict.error().message));
        attempt = std::tuple{status, failure_status_message(status, verdict.error(), profile->provider),
                             std::optional<std::string>()};
      }
    }

    uint64_t current = 0;
    {
      // Held through the write below. Were it released after the comparison, a save could come in
      // between and have its profile overwritten by a result for the old settings.
      std::lock_guard lock(coordinator.mutex);
      current = coordinator.generation_locked(profile_id);
      if (current == generation) {
        if (!attempt) {
          log_check_error(profile_id, attempt.error());
          return write_status(store, profile_id, status_text(ProfileStatus::unknown_error),
                              std::string(kCouldNotVerifyMessage), std::nullopt);
        }
        auto& [status, message, plan_type] = *attempt;
        return write_status(store, profile_id, status_text(status), message, plan_type);
      }
    }
    logging::backend_log("[LOGIN_PROFILE] event=readiness_superseded profile_id=" + single_line(profile_id) +
                         " old_generation=" + std::to_string(generation) + " new_generation=" + std::to_string(current));
    // Example: a check started as 4 and a save raised the number to 5. The result of round 4 is
    // discarded, and the next round writes if the number is still 5 at its end. The flight stays
    // registered throughout, so a request made meanwhile starts no second check.
    generation = current;
  }
}

ProfileLifecycle account_check_lifecycle(std::shared_ptr<db::Store> store) {
  ProfileLifecycle lifecycle;
  lifecycle.end_readiness_generation = invalidate_readiness_generation;
  lifecycle.stop_pending_sign_in = stop_pending_claude_login;
  // The lambda owns a share of the store, which keeps it alive for as long as the hooks exist.
  lifecycle.after_opencode_auth_saved = [store = std::move(store)](
                                            const app::AppHandle& app,
                                            const db::LoginProfile& saved) -> Result<db::LoginProfile> {
    KeyringCredentialVault vault(keyring_for(app));
    // Must come before the check is queued, so that the check does not start from the previous
    // auth file. If rewriting fails, the error is returned and no check is started.
    TRY(refresh_opencode_auth_cache(app, vault, saved));
    return enqueue_login_profile_readiness_check(app, store, saved.id, std::nullopt);
  };
  return lifecycle;
}

}  // namespace login_profiles
