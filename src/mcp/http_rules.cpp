/*
 * Decides from header texts alone whether a request may reach the endpoint, and prepares headers
 * for the log. check_access leads the way: it tests the Host, then the Origin, then takes the
 * token from bearer_token to the resolver, and last compares the node from mcp_request_node_id
 * with the caller the secret belongs to. The functions keep no state, and the views some of them
 * return point into the caller's text.
 */
#include "mcp/http_rules.h"

#include <cstdio>

#include "common/ascii_case.h"
#include "common/utf8.h"

namespace mcp {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (common::ascii_lower(a[i]) != common::ascii_lower(b[i])) return false;
  return true;
}

std::string_view trim_spaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool names_this_server(std::string_view host, const ListenHost& listening) {
  const std::string suffix = ":" + std::to_string(listening.port);
  // The suffix includes the colon, so with port 8080 a host ending in ":18080" does not pass. A
  // Host without a port is refused as well.
  if (!host.ends_with(suffix)) return false;
  host.remove_suffix(suffix.size());
  return host == listening.bind_text || host == "127.0.0.1" || iequals(host, "localhost") || host == "[::1]";
}

bool redacted_field(std::string_view name) {
  const std::string n = common::ascii_lower(name);
  // The last three are substring tests on the lowered name, so "X-Api-Key" is redacted without
  // being listed.
  return n == "authorization" || n == "proxy-authorization" || n == "cookie" || n.find("token") != std::string::npos ||
         n.find("key") != std::string::npos || n.find("secret") != std::string::npos;
}

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

}  // namespace

HttpAnswer text_answer(unsigned status, std::string text) {
  return HttpAnswer{status, "text/plain; charset=utf-8", std::move(text), {}};
}

// The first failing test decides the answer, so a request with a foreign Host gets 403 and its
// secret is never looked up.
std::expected<app::McpCaller, HttpAnswer> check_access(const RequestHead& head, const ListenHost& listening,
                                                       const SecretResolver& resolve) {
  // A page in a browser can reach loopback too: a name other than a loopback one (DNS rebinding)
  // or any Origin means the request did not come from an agent's own client.
  if (!head.host || !names_this_server(*head.host, listening))
    return std::unexpected(text_answer(403, std::string(kForeignHost)));
  if (head.has_origin) return std::unexpected(text_answer(403, std::string(kCrossOrigin)));
  std::optional<app::McpCaller> caller;
  // A missing header, another scheme and an unknown secret all leave caller empty and get the same
  // 401, which does not tell the client which it was.
  if (head.authorization)
    if (auto token = bearer_token(*head.authorization)) caller = resolve(*token);
  if (!caller) {
    HttpAnswer refused = text_answer(401, std::string(kNotFromLiveRun));
    refused.headers.emplace_back("WWW-Authenticate", "Bearer");
    return std::unexpected(std::move(refused));
  }
  // The query may only confirm the node the secret already stands for. A target that names no node
  // passes.
  if (auto named = mcp_request_node_id(head.target); named && *named != caller->node_id)
    return std::unexpected(text_answer(403, std::string(kForeignNode)));
  return *caller;
}

std::optional<std::string_view> bearer_token(std::string_view authorization) {
  constexpr std::string_view kScheme = "bearer";
  // Requiring more than the scheme's length means rest has at least one character, which the
  // front() calls below depend on.
  if (authorization.size() <= kScheme.size() || !iequals(authorization.substr(0, kScheme.size()), kScheme))
    return std::nullopt;
  std::string_view rest = authorization.substr(kScheme.size());
  // Without a separator, "Bearerabc" would be read as the token "abc".
  if (rest.front() != ' ' && rest.front() != '\t') return std::nullopt;
  rest = trim_spaces(rest);
  if (rest.empty()) return std::nullopt;
  return rest;
}

bool is_json_content_type(std::optional<std::string_view> content_type) {
  if (!content_type) return false;
  // Without a ';' find gives npos and substr takes the whole text. "application/ld+json;
  // charset=utf-8" becomes "application/ld+json", whose subtype ends in "+json" and is accepted.
  std::string_view essence = content_type->substr(0, content_type->find(';'));
  essence = trim_spaces(essence);
  const size_t slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view type = essence.substr(0, slash), subtype = essence.substr(slash + 1);
  if (!iequals(type, "application")) return false;
  if (iequals(subtype, "json")) return true;
  // The length must exceed 5, so a bare "+json" with nothing before it is refused.
  return subtype.size() > 5 && iequals(subtype.substr(subtype.size() - 5), "+json");
}

std::optional<std::string> mcp_request_node_id(std::string_view target) {
  const size_t question = target.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(question + 1);
  // Takes one '&'-separated piece per turn. For "/mcp?node_id=&quillbay_node_id=n7" the first
  // value is empty and is passed over, and "n7" is returned.
  while (true) {
    const size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    if (const size_t eq = piece.find('='); eq != std::string_view::npos) {
      std::string_view key = piece.substr(0, eq);
      std::string_view value = common::utf8::trim(piece.substr(eq + 1));
      if ((key == "node_id" || key == "quillbay_node_id") && !value.empty()) return std::string(value);
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

std::string headers_log_text(const std::vector<std::pair<std::string_view, std::string_view>>& fields) {
  std::string out = "{";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ", ";
    append_quoted(out, log_safe(common::ascii_lower(fields[i].first)));
    out += ": ";
    // Control characters are escaped first and quotes and backslashes after, so the backslashes
    // log_safe adds are doubled in the output.
    append_quoted(out, redacted_field(fields[i].first) ? std::string("[redacted]") : log_safe(fields[i].second));
  }
  out += "}";
  return out;
}

std::string log_safe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // With a signed char, bytes from 0x80 up would be negative and fall under the 0x20 test;
    // unsigned, they pass through and UTF-8 text stays readable.
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '\n') out += "\\n";
    else if (byte == '\r') out += "\\r";
    else if (byte == '\t') out += "\\t";
    else if (byte < 0x20 || byte == 0x7f) {
      // An escape takes four characters and the terminator, as "\x1b" for byte 0x1b, so it fits.
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out += escaped;
    } else out += c;
  }
  return out;
}

}  // namespace mcp
