// The HTTP-level rules of the MCP endpoint as plain functions over header texts: who may call
// (loopback Host, no Origin, a live run's bearer secret, a node query naming that run's node),
// which bodies are JSON, what an Accept header asks for, and how headers appear in the log (with
// credentials redacted). The connection (connection.h) applies them to each request.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/mcp_run_secrets.h"

namespace mcp {

// An answer given at the HTTP level, before or instead of a JSON-RPC response.
struct HttpAnswer {
  unsigned status = 200;
  std::string content_type;  // empty: none
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // further header fields, in order
};

// A plain-text answer ("text/plain; charset=utf-8").
HttpAnswer text_answer(unsigned status, std::string text);

inline constexpr std::string_view kNotFromLiveRun = "MCP request is not from a live agent run";
inline constexpr std::string_view kForeignHost = "MCP requests must name the loopback host and port they reach";
inline constexpr std::string_view kCrossOrigin = "MCP requests from web pages are refused";
inline constexpr std::string_view kForeignNode = "MCP request names another agent's node";

// What the access check reads of a request. A header given more than once is passed as none.
struct RequestHead {
  std::optional<std::string_view> host;
  bool has_origin = false;
  std::optional<std::string_view> authorization;
  std::string_view target;  // path and query
};

// Looks up a presented secret; none for a value that is not a live secret.
using SecretResolver = std::function<std::optional<app::McpCaller>(std::string_view presented)>;

// Where the server listens, as the Host header must name it.
struct ListenHost {
  std::string_view bind_text;  // the host of the address agents are given ("127.0.0.1", "[::1]", ...)
  uint16_t port = 0;
};

// The caller of a request, or the refusal: a Host other than the bind text, 127.0.0.1, localhost or
// [::1] with the listening port is 403; any Origin is 403 (a web page, whatever its address); no
// bearer secret of a live run is 401 with "WWW-Authenticate: Bearer"; a node query naming another
// node is 403.
std::expected<app::McpCaller, HttpAnswer> check_access(const RequestHead& head, const ListenHost& listening,
                                                       const SecretResolver& resolve);

// The token of "Bearer <token>" (scheme case-insensitive, separated by spaces or tabs); none for
// any other scheme or an empty token.
std::optional<std::string_view> bearer_token(std::string_view authorization);

// The type application/json, or any application/*+json, with or without parameters.
bool is_json_content_type(std::optional<std::string_view> content_type);

// The calling node named in a request target: the first "node_id" or "quillbay_node_id" query
// member whose value is not blank, trimmed; no percent-decoding. None without one.
std::optional<std::string> mcp_request_node_id(std::string_view target);

// "{" "name": "value", ... "}" of the request's header fields for the log, names in lower case.
// Authorization, Proxy-Authorization, Cookie and every field whose name holds "token", "key" or
// "secret" show "[redacted]"; control characters are escaped so a value cannot forge log lines.
std::string headers_log_text(const std::vector<std::pair<std::string_view, std::string_view>>& fields);

// Text for a log line: control characters written as escapes.
std::string log_safe(std::string_view text);

}  // namespace mcp
