// The sign-in callback address ("http://127.0.0.1:{port}/kinde/callback") and the test of whether
// a URL is that address.
#pragma once

#include <cstdint>
#include <string>

#include "common/web_url.h"

namespace auth_callback {

inline constexpr uint16_t kDefaultPort = 34117;

// $QUILLBAY_AUTH_CALLBACK_PORT when it is an unsigned 16-bit decimal number (digits with one
// optional leading "+"), else 34117. Read afresh at every call.
uint16_t auth_callback_port();
// "http://127.0.0.1:{port}/kinde/callback" with the configured port, or with the one given.
std::string auth_callback_base_url();
std::string auth_callback_base_url(uint16_t port);

// True exactly when the URL's scheme, host, port (the scheme's default when none is written) and
// path equal those of the callback address; query, fragment and user info are not compared.
// False for every URL when the callback address itself does not parse. The second form compares
// with the given base address (the running server's, whose port differs from the configured one
// when that is 0).
bool is_auth_callback_url(const common::WebUrl& url);
bool is_auth_callback_url(const common::WebUrl& url, std::string_view base_url);

}  // namespace auth_callback
