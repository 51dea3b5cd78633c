// The sign-in callback server: a small HTTP server on 127.0.0.1 that receives the identity
// service's sign-in and sign-out redirects, hands the whole callback address to the page as the
// event "kinde-auth-callback", and answers the browser with a page saying it can close the tab.
//
// It starts on demand, at most one per process, on the executor of the application that started
// it, and stops when that application shuts down. It holds at most 64 connections at once (a new
// one takes the place of the one that has waited longest) and closes a connection that sends no
// complete request within 10 seconds, so a flood of idle connections cannot take the process's
// file descriptors from the rest of the application. Log lines ("[Auth] ...", back-end log and
// standard error) name the address and path only: a callback's query holds the sign-in code and
// state and is never logged.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/app_handle.h"
#include "common/result.h"

namespace loopback_http {
struct Limits;
}

namespace auth_callback {

inline constexpr std::string_view kCallbackPath = "/kinde/callback";
inline constexpr std::string_view kCallbackEvent = "kinde-auth-callback";
inline constexpr std::string_view kPageContentType = "text/html; charset=utf-8";

// True when some "&"-separated piece of the raw query is exactly "quillbay_action=logout" (split at
// its first "="; nothing decoded, case kept).
bool is_sign_out_query(std::string_view query);

// What the server answers one request with.
struct CallbackAnswer {
  unsigned status = 200;
  const std::string* page = nullptr;        // the body of a 200 answer; other answers are empty
  std::optional<std::string> callback_url;  // the event's payload, when one is sent
};

// Routes one request by its method and its target exactly as received:
//   another path (a trailing "/" included)          404, no event
//   the path with another method than GET           405, no event
//   a sign-out ("quillbay_action=logout")           200, the sign-out page
//   a sign-in with exactly one non-empty "state"    200, the sign-in page
//   a sign-in without it                             400, no event (a redirect that cannot be
//                                                    matched to the page's request is refused)
// The event's address is auth_callback_server_base_url() (never the Host header) followed, when the
// target has a "?", by "?" and the raw query.
CallbackAnswer handle_kinde_callback(std::string_view method, std::string_view target);

// The base address of the running server, with the port it bound (which differs from the
// configured one when that is 0: the system chose it); the configured address while none runs.
std::string auth_callback_server_base_url();

// Starts the server once and answers its base address ("http://127.0.0.1:{port}/kinde/callback",
// the port of $QUILLBAY_AUTH_CALLBACK_PORT or 34117; for 0, the port bound). While it runs, every
// call answers that address at once. Calls that arrive while the first one binds wait for its
// outcome. A failed bind (or a server whose accepting failed for good) leaves it stopped, so the
// next call tries again.
// Logs "[Auth] Starting Kinde callback server on http://127.0.0.1:{port}" before binding and
// "[Auth] Kinde callback server listening on http://127.0.0.1:{port}" once serving.
// Failures (also logged):
//   "[Auth] Failed to bind Kinde callback server on http://127.0.0.1:{port}: address already in
//    use. Another Quillbay instance, often the installed /Applications app, is probably already
//    running. Quit that app or set QUILLBAY_AUTH_CALLBACK_PORT to an allowed Kinde redirect port.
//    Original error: {system text}"
//   "[Auth] Failed to bind Kinde callback server on http://127.0.0.1:{port}: {system text}"
Result<std::string> ensure_auth_callback_server_started(const app::AppHandle& app);
// The same, with the bounds of requests and connections the server starts with given (the call
// above uses the ones the file comment names).
Result<std::string> ensure_auth_callback_server_started(const app::AppHandle& app, const loopback_http::Limits& limits);

}  // namespace auth_callback
