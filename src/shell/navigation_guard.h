// The navigation guard of the main web view: a navigation to the sign-in callback address is
// cancelled and handed to the page as the event "kinde-auth-callback" (payload: the whole URL).
#pragma once

#include <string>
#include <string_view>

#include "app/app_handle.h"

namespace shell_navigation {

// True to let the navigation proceed. For the callback address: logs "[Auth] Intercepted main
// webview Kinde callback navigation: " with the URL's query and fragment values redacted (they
// carry the sign-in code and state), emits the event with the full URL, and returns false.
bool allow_navigation(std::string_view uri, const app::AppHandle& app);

// The URL with every query value and the fragment replaced by "[redacted]".
std::string redact_query_and_fragment(std::string_view uri);

// What a navigation of the main web view asks for, beside its address.
struct NavigationRequest {
  bool new_window = false;    // a link or script asked for a window of its own
  bool link_click = false;    // the user activated a link
  bool user_gesture = false;  // a click or key press led to it
  bool meta_or_alt = false;   // Meta, Super or Alt was held
};

enum class NavigationDecision { load, open_externally, refuse };

// The window shows the application's own pages and nothing else, so no other site ever holds the
// bridge: the application's scheme and host load; a link to http(s), mailto or tel that the user
// activates (a plain or modified click, or a new window asked for by a gesture; not with Meta or
// Alt) goes to the system's opener; the addresses a framed artifact needs (the asset scheme,
// about:blank and about:srcdoc, data: and blob:) load; everything else is refused.
NavigationDecision decide_navigation(std::string_view uri, const NavigationRequest& request);

}  // namespace shell_navigation
