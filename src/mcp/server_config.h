// Where the MCP server listens: the bind text and port text from the environment (read at each
// call), the port rule, and the listening address with its loopback rule.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "common/result.h"

namespace mcp {

// QUILLBAY_MCP_BIND, else "127.0.0.1".
std::string configured_mcp_bind_addr();
// QUILLBAY_MCP_PORT, else MCP_PORT, else none. Values are not trimmed.
std::optional<std::string> configured_mcp_port_string();

// An unsigned 16-bit decimal number with at most one leading "+"; none for anything else (empty,
// other characters, above 65535).
std::optional<uint16_t> parse_port_text(std::string_view text);

// "{bind}:{port}" as a socket address: an IPv4 address with its port, or an IPv6 address in
// square brackets with its port. Fails with the address parser's text.
Result<boost::asio::ip::tcp::endpoint> parse_socket_address(std::string_view bind_text, uint16_t port);

// Only loopback addresses are listened on: 127.0.0.0/8 and [::1].
bool is_loopback_bind(const boost::asio::ip::address& address);

}  // namespace mcp
