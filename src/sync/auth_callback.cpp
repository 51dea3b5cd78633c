/*
 * Reads the callback port from the environment, builds the loopback address from it and compares
 * parsed URLs with that address. The forms without a port or base address look these up and pass
 * them to the explicit forms, so both follow one rule.
 */
#include "sync/auth_callback.h"

#include <cstdlib>
#include <string_view>

namespace auth_callback {

uint16_t auth_callback_port() {
  const char* env = std::getenv("QUILLBAY_AUTH_CALLBACK_PORT");
  if (!env) return kDefaultPort;
  std::string_view text(env);
  if (text.starts_with('+')) text.remove_prefix(1);
  // At most five characters keep the sum at 99999 or less, so it cannot overflow before the range
  // test below; "70000" passes here and falls back there.
  if (text.empty() || text.size() > 5) return kDefaultPort;
  uint32_t port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return kDefaultPort;
    port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  return port > 65535 ? kDefaultPort : static_cast<uint16_t>(port);
}

std::string auth_callback_base_url() { return auth_callback_base_url(auth_callback_port()); }

std::string auth_callback_base_url(uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port) + "/kinde/callback";
}

bool is_auth_callback_url(const common::WebUrl& url) { return is_auth_callback_url(url, auth_callback_base_url()); }

bool is_auth_callback_url(const common::WebUrl& url, std::string_view base_url) {
  auto base = common::parse_web_url(base_url);
  if (!base) return false;
  return url.scheme == base->scheme && url.host == base->host && url.port_or_default() == base->port_or_default() &&
         url.path == base->path;
}

}  // namespace auth_callback
