// A small URL parser after the WHATWG URL rules, enough to compare addresses by scheme, host,
// port and path: the scheme and host are lower-cased, IPv4 hosts in any notation the rules accept
// ("127.1", "0x7f.0.0.1") are written as dotted decimal, a scheme's default port is dropped,
// "." and ".." path segments are resolved. Hosts outside ASCII are refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace common {

struct WebUrl {
  std::string scheme;                // lower case, without ":"
  std::optional<std::string> host;   // absent for "mailto:", "about:blank", ...
  std::optional<uint16_t> port;      // absent when not written or equal to the scheme's default
  std::string path;                  // "/a/b" for hierarchical URLs; the opaque rest otherwise
  std::optional<std::string> query;  // without "?"
  std::optional<std::string> fragment;
  std::string username, password;

  // The port, or the scheme's default port when none is written.
  std::optional<uint16_t> port_or_default() const;
  // The URL's text without its query and fragment.
  std::string without_query_and_fragment() const;
};

Result<WebUrl> parse_web_url(std::string_view text);

// The default port of a special scheme (http 80, https 443, ws 80, wss 443, ftp 21).
std::optional<uint16_t> default_port(std::string_view scheme);

}  // namespace common
