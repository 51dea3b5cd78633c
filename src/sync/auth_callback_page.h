// The pages the sign-in callback server answers the browser with: one HTML document with a logo,
// a heading and a paragraph, in a sign-in and a sign-out variant. The pages are fixed texts: no
// script and nothing taken from the request.
#pragma once

#include <string>
#include <string_view>

namespace auth_callback {

// The logo, a 500 x 100 RGBA PNG compiled into the executable.
std::string_view auth_callback_logo_png();

// "data:image/png;base64," and the logo's standard Base64; encoded once, on first use.
const std::string& auth_callback_logo_data_uri();

struct CallbackPageText {
  std::string_view title;
  std::string_view heading;
  std::string_view paragraph;
};

inline constexpr CallbackPageText kSignInPage{"Quillbay sign in complete", "You are signed in to Quillbay",
                                              "You can close this tab and return to the app."};
inline constexpr CallbackPageText kSignOutPage{"Quillbay sign out complete", "You are signed out from Quillbay.",
                                               "You can close this tab."};

// The document with its slots filled in order: title, logo address, heading, paragraph. The texts
// are placed as they are (they are the fixed texts above, which need no escaping).
std::string render_callback_page(const CallbackPageText& text, std::string_view logo_data_uri);

// The two pages, each built once on first use.
const std::string& sign_in_page();
const std::string& sign_out_page();

}  // namespace auth_callback
