/*
 * Splits an absolute URL into its parts and brings scheme, host, port and path to one form, so
 * that two spellings of an address can be compared field by field. parse_web_url cuts the text
 * from the outside in: scheme, fragment, query, authority, then path, each cut leaving a shorter
 * view for the next. parse_host treats the host and hands numeric ones to parse_ipv4;
 * normalise_path treats the path. User name, password, query and fragment are not normalised. No
 * state is shared between calls, and the first bad part ends the parse with an error text.
 */
#include "common/web_url.h"

#include <algorithm>
#include <vector>

#include "common/ascii_case.h"

namespace common {

namespace {

// Expects the scheme in lower case. The answer steers the rest of the parse: a special scheme has
// an authority even without "//", takes a backslash for a slash, and has numeric hosts read as
// IPv4.
bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// Returns -1 for what is no hex digit. ipv4_number uses it for every base and turns away digits
// that are not below the base.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = ascii_lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Decodes once, so "%41" gives 4 * 16 + 1 = 65, "A", and "%2541" gives "%41". A "%" without two
// hex digits after it stays, and parse_host then refuses it.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// One IPv4 part: decimal, "0x" hex or leading-zero octal. nullopt when it is not a number.
std::optional<uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int base = 10;
  if (part.size() >= 2 && part[0] == '0' && ascii_lower(part[1]) == 'x') {
    base = 16;
    // "0x" with nothing after it leaves no digits and reads as 0.
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  uint64_t value = 0;
  for (char c : part) {
    int d = hex_value(c);
    if (d < 0 || d >= base) return std::nullopt;
    value = value * base + d;
    // Stops long before 64 bits could overflow on the next multiplication; the exact range depends
    // on the part's position and is checked in parse_ipv4.
    if (value > 0xFFFFFFFFull * 256) return std::nullopt;
  }
  return value;
}

// Whether the host's last dot-separated part looks numeric, which makes it an IPv4 address.
bool ends_in_number(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  auto last = host.substr(host.rfind('.') == std::string_view::npos ? 0 : host.rfind('.') + 1);
  if (last.empty()) return false;
  // Digits alone are enough: "08" is no valid octal number, yet it counts as numeric here, so
  // parse_ipv4 refuses the host instead of it passing as a name.
  if (std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; })) return true;
  return ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // One trailing dot is allowed ("1.2.3.4."); an empty part anywhere else fails in ipv4_number.
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  if (parts.size() > 4) return fail("invalid IPv4 address");
  std::vector<uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return fail("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return fail("invalid IPv4 address");
  // The last part fills all the bytes the others leave. "127.1" has two parts, so its last may be
  // anything below 1 << 24, and the address is (127 << 24) + 1, which is 127.0.0.1. With four
  // parts the limit is 256.
  uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return fail("invalid IPv4 address");
  uint64_t address = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

Result<std::string> parse_host(std::string_view raw, bool special) {
  if (raw.starts_with('[')) {
    if (!raw.ends_with(']')) return fail("invalid IPv6 address");
    return ascii_lower(raw);
  }
  // Decoding comes before the checks, so an escaped delimiter such as "%2F" is refused like a
  // plain one and an escaped capital is lower-cased too.
  std::string host = percent_decode(raw);
  for (char& c : host) {
    if (static_cast<unsigned char>(c) >= 0x80) return fail("non-ASCII host");
    if (c <= ' ' || std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos) return fail("invalid host");
    c = ascii_lower(c);
  }
  if (special && host.empty()) return fail("empty host");
  if (special && ends_in_number(host)) return parse_ipv4(host);
  return host;
}

std::string normalise_path(std::string_view raw, bool special) {
  std::vector<std::string> segments;
  std::string path(raw);
  if (special) std::replace(path.begin(), path.end(), '\\', '/');
  size_t start = path.starts_with('/') ? 1 : 0;
  // These are views into path, which must not change from here on.
  std::vector<std::string_view> pieces;
  while (true) {
    size_t slash = path.find('/', start);
    pieces.push_back(std::string_view(path).substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  for (size_t i = 0; i < pieces.size(); ++i) {
    std::string seg = std::string(pieces[i]);
    const std::string low = ascii_lower(seg);
    bool last = i + 1 == pieces.size();
    // Dots written as "%2e" count as dots; other escapes in a path stay as written. A ".." at the
    // top has nothing to remove and is dropped.
    if (low == ".." || low == ".%2e" || low == "%2e." || low == "%2e%2e") {
      if (!segments.empty()) segments.pop_back();
      // The empty segment keeps the closing slash: "/a/b/.." becomes "/a/", while "/a/b/../c"
      // becomes "/a/c".
      if (last) segments.push_back("");
    } else if (low == "." || low == "%2e") {
      if (last) segments.push_back("");
    } else {
      segments.push_back(seg);
    }
  }
  std::string out;
  for (auto& s : segments) out += "/" + s;
  return out.empty() ? "/" : out;
}

}  // namespace

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::optional<uint16_t> WebUrl::port_or_default() const { return port ? port : default_port(scheme); }

std::string WebUrl::without_query_and_fragment() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) out += username + (password.empty() ? "" : ":" + password) + "@";
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  }
  return out + path;
}

Result<WebUrl> parse_web_url(std::string_view input) {
  // Leading and trailing C0 controls and spaces are dropped; tabs and line breaks anywhere.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= ' ') input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= ' ') input.remove_suffix(1);
  std::string text;
  for (char c : input)
    if (c != '\t' && c != '\n' && c != '\r') text += c;

  WebUrl url;
  // The first colon must end a valid scheme that starts with a letter. "localhost:3000" therefore
  // parses as scheme "localhost" with the opaque path "3000" and no host.
  size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0) return fail("relative URL without a base");
  for (size_t i = 0; i < colon; ++i) {
    char c = text[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return fail("relative URL without a base");
    url.scheme += ascii_lower(c);
  }
  std::string_view rest = std::string_view(text).substr(colon + 1);
  // The fragment is cut before the query, since a "?" after the "#" belongs to the fragment.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    url.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  bool special = is_special(url.scheme);
  bool has_authority = special || rest.starts_with("//");
  if (!has_authority) {
    url.path = std::string(rest);
    return url;
  }
  while (!rest.empty() && (rest.front() == '/' || (special && rest.front() == '\\'))) rest.remove_prefix(1);
  size_t end = 0;
  while (end < rest.size() && rest[end] != '/' && !(special && rest[end] == '\\')) ++end;
  std::string_view authority = rest.substr(0, end);
  std::string_view path = rest.substr(end);
  // The last "@" ends the user information, so an earlier one falls into the user name or password
  // and never into the host. The first colon before it starts the password.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    auto c = info.find(':');
    url.username = std::string(info.substr(0, c));
    if (c != std::string_view::npos) url.password = std::string(info.substr(c + 1));
    authority = authority.substr(at + 1);
  }
  std::string_view host_text = authority;
  // A colon inside brackets belongs to the address: "[::1]" has no port, "[::1]:8080" has port
  // 8080.
  size_t bracket = authority.rfind(']');
  size_t port_colon = authority.rfind(':');
  if (port_colon != std::string_view::npos && (bracket == std::string_view::npos || port_colon > bracket)) {
    host_text = authority.substr(0, port_colon);
    std::string_view port_text = authority.substr(port_colon + 1);
    if (!port_text.empty()) {
      uint32_t port = 0;
      for (char c : port_text) {
        if (c < '0' || c > '9') return fail("invalid port number");
        port = port * 10 + (c - '0');
        // Checked at each digit, so a long run of digits cannot overflow the 32-bit value.
        if (port > 65535) return fail("invalid port number");
      }
      // A scheme without a default compares unequal to any number, so its port is always kept.
      if (default_port(url.scheme) != static_cast<uint16_t>(port)) url.port = static_cast<uint16_t>(port);
    }
  }
  if (url.scheme == "file" && host_text.empty()) {
    url.host = std::string();
  } else {
    url.host = TRY(parse_host(host_text, special));
  }
  url.path = normalise_path(path, special);
  return url;
}

}  // namespace common
