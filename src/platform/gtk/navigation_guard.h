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

}  // namespace shell_navigation
