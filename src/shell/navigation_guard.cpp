/*
 * Decides what becomes of a navigation and keeps sign-in values out of the log. decide_navigation
 * sorts an address into load, open externally or refuse, while allow_navigation looks only for the
 * sign-in callback, which it cancels and passes on as an event. The log line takes its address
 * through the redacting function; the event carries it whole.
 */
#include "shell/navigation_guard.h"

#include <exception>

#include "app/app_config.h"
#include "log/logging.h"
#include "shell/permissions.h"
#include "common/web_url.h"
#include "sync/auth_callback.h"
#include "sync/auth_callback_server.h"

namespace shell_navigation {

std::string redact_query_and_fragment(std::string_view uri) {
  // The fragment is split off first, since a "?" after "#" does not start a query.
  size_t hash = uri.find('#');
  std::string_view before_hash = uri.substr(0, hash);
  size_t q = before_hash.find('?');
  std::string out(before_hash.substr(0, q));
  if (q != std::string_view::npos) {
    out += '?';
    std::string_view query = before_hash.substr(q + 1);
    size_t start = 0;
    while (true) {
      size_t amp = query.find('&', start);
      std::string_view piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
      size_t eq = piece.find('=');
      // For "?code=abc&flag" the loop writes "code=[redacted]&flag": names stay, and a piece
      // without "=" is kept whole.
      out += piece.substr(0, eq);
      if (eq != std::string_view::npos) out += "=[redacted]";
      if (amp == std::string_view::npos) break;
      out += '&';
      start = amp + 1;
    }
  }
  if (hash != std::string_view::npos) out += "#[redacted]";
  return out;
}

NavigationDecision decide_navigation(std::string_view uri, const NavigationRequest& request) {
  if (shell_permissions::is_own_origin(uri)) return NavigationDecision::load;
  if (shell_permissions::check_opener_url(uri)) {
    // A window that a script opens without a gesture is refused, as is a link clicked with Alt
    // held.
    const bool activated = request.link_click || (request.new_window && request.user_gesture);
    return activated && !request.meta_or_alt ? NavigationDecision::open_externally : NavigationDecision::refuse;
  }
  // The colon is part of the prefix so that a longer scheme name does not match.
  const std::string asset_prefix = std::string(app_config::kAssetScheme) + ":";
  if (uri.starts_with(asset_prefix) || uri == "about:blank" || uri == "about:srcdoc" || uri.starts_with("data:") ||
      uri.starts_with("blob:"))
    return NavigationDecision::load;
  return NavigationDecision::refuse;
}

bool allow_navigation(std::string_view uri, const app::AppHandle& app) {
  auto url = common::parse_web_url(uri);
  // The running server's address: with QUILLBAY_AUTH_CALLBACK_PORT=0 the system chose its port.
  if (!url || !auth_callback::is_auth_callback_url(*url, auth_callback::auth_callback_server_base_url())) return true;
  logging::backend_log("[Auth] Intercepted main webview Kinde callback navigation: " + redact_query_and_fragment(uri));
  try {
    app.emit("kinde-auth-callback", common::Json(std::string(uri)));
  } catch (const std::exception& e) {
    // A failed emit is only logged; the navigation is still cancelled below.
    logging::backend_log(std::string("[Auth] Failed to emit intercepted Kinde callback event: ") + e.what());
  }
  return false;
}

}  // namespace shell_navigation
