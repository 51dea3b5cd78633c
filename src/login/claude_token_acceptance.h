// Accepting the setup token a Claude sign-in printed: stored in the keyring and the profile row,
// tried once with the Claude adapter, then the profile made "ready". The token never appears in an
// error text, a log line, an event or a live-check capture.
#pragma once

#include <chrono>
#include <string_view>

#include "app/app_handle.h"
#include "common/result.h"
#include "db/login_profiles/login_profiles.h"
#include "db/store.h"
#include "process/stop_gate.h"

namespace login_profiles {

inline constexpr std::chrono::seconds kClaudeSmokeCheckTimeout{12};

// For a ("claude", "claude_oauth") profile (others: nothing stored, success): the trimmed token must
// be there ("Claude setup token is empty.") and recognised ("The supplied credential is not a
// recognized Claude setup token."); it goes into the keyring under the profile's account, then the
// row gets its hint, update time and secret reference. Vault and store errors pass through.
Status persist_claude_oauth_token(const app::AppHandle& app, db::Store& store, std::string_view profile_id,
                                  std::string_view token);

// Runs the Claude account-check program with "--readiness-check", the inherited Claude credentials
// removed and CLAUDE_CODE_OAUTH_TOKEN set, for at most 12 s. Passes on a clean exit with a "ready"
// verdict; otherwise "Claude login validation failed: {}" (the program's error, or the failure read
// from the redacted output, whose capture goes to live-checks.log), "Claude login validation exited
// with {}." when it printed nothing, or the time-out text of account checks. Once the application
// is shutting down no check starts, and one that ends then fails with the stop's text (stop_gate::kEndedByTheStop)
// (its output is not captured).
Status run_claude_oauth_connect_smoke_check(const app::AppHandle& app, std::string_view token);

// persist_claude_oauth_token, the smoke check, then "ready" with "Claude account connected." and
// the change event; the first failure is returned (a stored token stays in the keyring).
Result<db::LoginProfile> finish_claude_oauth_login_success(const app::AppHandle& app, db::Store& store,
                                                           std::string_view profile_id, std::string_view token);

}  // namespace login_profiles
