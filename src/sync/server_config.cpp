/*
 * Turns the server address from the environment into a base URL for cloud operations, or into one
 * fixed failure text. The address is trimmed, parsed and checked for shape; plain http must also
 * pass a loopback test on the host as two parsers read it. Nothing is cached between calls except
 * a flag that limits the refusal log.
 */
#include "sync/server_config.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <atomic>
#include <cstdlib>
#include <memory>

#include "common/ascii_case.h"
#include "common/utf8.h"
#include "common/web_url.h"
#include "log/logging.h"

namespace config {
namespace {

std::string_view strip_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

// lower must already be in lower case: only text is folded, so a capital in lower never matches.
bool equals_ascii_lower(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (common::ascii_lower(text[i]) != lower[i]) return false;
  }
  return true;
}

// A host as an HTTP client connects to it: "localhost", an IPv4 address in 127.0.0.0/8 (in any
// notation the resolver accepts, "127.1" included) or the IPv6 loopback in brackets.
bool is_loopback_host(std::string_view host) {
  if (equals_ascii_lower(host, "localhost")) return true;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    const std::string inner(host.substr(1, host.size() - 2));
    in6_addr address{};
    return inet_pton(AF_INET6, inner.c_str(), &address) == 1 && IN6_IS_ADDR_LOOPBACK(&address);
  }
  const std::string text(host);
  in_addr address{};
  // inet_aton fills the address in network order, so it is swapped before the top byte is read:
  // "127.1" becomes 0x7F000001, and shifting by 24 leaves 127.
  return inet_aton(text.c_str(), &address) != 0 && (ntohl(address.s_addr) >> 24) == 127;
}

// The host libcurl reads from the URL; none when it cannot parse it. Checked beside our own parser
// so that no text the two read differently ("http://127.0.0.1\@example.com") slips through.
std::optional<std::string> curl_host(const std::string& url) {
  std::unique_ptr<CURLU, void (*)(CURLU*)> handle(curl_url(), curl_url_cleanup);
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* host = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || !host) return std::nullopt;
  std::string out(host);
  // libcurl allocated this text, so it is copied first and then freed apart from the handle.
  curl_free(host);
  return out;
}

}  // namespace

std::expected<std::string, ServerUrlRefusal> check_server_base_url(std::optional<std::string_view> raw) {
  std::string_view candidate;
  if (raw && !common::utf8::trim(*raw).empty()) candidate = *raw;
  candidate = strip_trailing_slashes(common::utf8::trim(strip_trailing_slashes(candidate)));
  const std::string text(candidate);

  auto url = common::parse_web_url(text);
  if (!url || (url->scheme != "https" && url->scheme != "http") || !url->host || url->host->empty() ||
      url->query || url->fragment)
    return std::unexpected(ServerUrlRefusal::invalid);
  if (url->scheme == "http") {
    // A URL that libcurl cannot parse has no client host and is refused like a remote one.
    auto client_host = curl_host(text);
    if (!is_loopback_host(*url->host) || !client_host || !is_loopback_host(*client_host))
      return std::unexpected(ServerUrlRefusal::plain_http_to_remote_host);
  }
  return text;
}

Result<std::string> validated_server_base_url() {
  const char* value = std::getenv(std::string(kServerUrlVariable).c_str());
  std::optional<std::string_view> raw;
  if (value && common::utf8::is_valid(value)) raw = value;
  auto checked = check_server_base_url(raw);
  if (checked) return std::move(*checked);
  if (checked.error() == ServerUrlRefusal::plain_http_to_remote_host) {
    static std::atomic<bool> logged{false};
    // exchange returns the old value, so of several threads arriving together just one logs.
    if (!logged.exchange(true))
      logging::backend_log("[LOCAL_SYNC] event=server_url_refused reason=plain http to a non-loopback host");
  }
  return fail(std::string(kCloudSyncUnavailable));
}

}  // namespace config
