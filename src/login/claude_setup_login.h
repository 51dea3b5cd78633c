// Connecting a Claude subscription profile through the Claude tool's "setup-token" sign-in. The tool
// wants a terminal, so it runs under util-linux `script` (a pseudo-terminal of 400 x 60), with
// do-nothing "xdg-open" and "open" first on its PATH (the application shows the address itself).
// Three commands drive the dialogue:
//   connect  starts the tool, captures its sign-in address and keeps the sign-in pending;
//   submit   types the code the user pasted and waits for the setup token;
//   poll     finishes on a token, reports a tool that ended, expires a sign-in after 900 s.
// At most one sign-in is pending per profile (a new connect kills the old tool). Each operation
// takes the profile's entry out of the table and works on it alone, so a concurrent poll sees no
// pending sign-in and returns the stored profile, and a concurrent submit fails.
//
// No token ever reaches an error text, a log line or an event: lines shown are redacted first.
//
// A failure that arrives once the application is shutting down (its stop ended the tool or the
// smoke check) is no verdict on the account: nothing is stored or emitted, the profile stays as it
// was ("checking" once the tool ran, which the next start resets), and the answer is
// the stop's text (stop_gate::kEndedByTheStop).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "app/app_handle.h"
#include "common/json.h"
#include "common/json_fields.h"
#include "common/result.h"
#include "db/login_profiles/login_profiles.h"
#include "db/store.h"

namespace login_profiles {

// How long each wait lasts; tests shorten them. The expiry is measured on the application's clock.
struct ClaudeLoginTimings {
  std::chrono::milliseconds capture_wait{20'000};
  std::chrono::milliseconds capture_interval{150};
  std::chrono::milliseconds submit_pause{700};
  std::chrono::milliseconds token_wait{120'000};
  std::chrono::milliseconds token_interval{200};
  std::chrono::milliseconds expiry{900'000};
};
// Managed state for tests: other timings. Without it, the defaults.
struct ClaudeLoginTimingsOverride {
  ClaudeLoginTimings timings;
};

// The reply of connect: {"profileId", "loginUrl"}; the address is "" when none was captured.
struct ClaudeOAuthLoginStart {
  std::string profile_id;
  std::string login_url;
};
constexpr auto describe(json_read::Tag<ClaudeOAuthLoginStart>) {
  using json_fields::field;
  using R = ClaudeOAuthLoginStart;
  return json_fields::record<R>({.name = "ClaudeOAuthLoginStart", .module_path = "login_profiles"},
                                field<"profile_id">(&R::profile_id), field<"login_url">(&R::login_url));
}
using json_fields::writer::to_json;

// The longest "https://{claude.ai|anthropic.com|www.anthropic.com}/..." address holding "oauth" in
// output (each candidate ends at white space, a control character or a quote, and is cut before a
// second "https://"); "" when there is none. Escape sequences are not removed first.
std::string capture_claude_login_url(std::string_view output);

// Fails without storing anything on the profile's read and with "Connect is only supported for
// Claude subscription profiles."; kills a pending sign-in of the profile; then every failure
// ("failed to resolve app cache dir: {}", "Quillbay's managed Claude runtime could not be installed
// or repaired: {} Open Runtime Health and retry.", the Claude executable's, the missing `script`
// text, the shim texts, "failed to start Claude login: {}", "failed to capture Claude login
// input|output") stores "error" with its text. Marks "checking" ("Waiting for Claude browser sign
// in.") once the tool runs; a missing address is logged, not an error.
Result<ClaudeOAuthLoginStart> connect_claude_oauth_login_profile_blocking(const app::AppHandle& app, db::Store& store,
                                                                          std::string_view profile_id);

// Without a pending sign-in: the stored profile. With a token in the output: the tool is killed and
// the token accepted (claude_token_acceptance.h); a failed acceptance stores "error" with its text.
// A tool that ended without a token: "Claude sign in exited with {} before producing a token.";
// older than the expiry: killed, "Claude sign in timed out. Reconnect to try again."; both store
// "error". A tool still running goes back into the table and the stored profile is returned.
Result<db::LoginProfile> poll_claude_oauth_login(const app::AppHandle& app, db::Store& store, std::string_view profile_id);

// A blank code is a poll. A code holding control characters is refused ("The sign-in code must be
// one line of printable text.") before anything is written, and the sign-in stays pending.
// Otherwise the sign-in ends, whatever the outcome: "No pending Claude login is waiting for this
// profile." without one; the code, a pause, then a carriage return are typed; the output after that
// point is watched for a token or a rejection line ("Claude sign in rejected the code: {}"), the
// tool's exit or the time-out ("Timed out waiting for Claude to accept the sign in code. Last
// output: {}" / "... Reconnect to try again."). The tool is killed; an error is stored as "error".
Result<db::LoginProfile> submit_claude_oauth_login_code_blocking(const app::AppHandle& app, db::Store& store,
                                                                 std::string_view profile_id, std::string_view code);

// Takes the profile's pending sign-in out of the table, kills its tool and reaps it. Nothing
// pending: nothing happens. Used by profile deletion.
void stop_pending_claude_login(std::string_view profile_id);

}  // namespace login_profiles
