/*
 * Turns environment text into a listening address in separate steps: the text is read, the port is
 * parsed, both are joined into an endpoint, and the endpoint's address is tested for loopback.
 * Nothing is cached and bad input comes back as none or a failure, so the caller picks the
 * fallback.
 */
#include "mcp/server_config.h"

#include <cstdlib>

#include "common/utf8.h"

namespace mcp {

namespace {

// A variable that is set and valid UTF-8.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !common::utf8::is_valid(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::string configured_mcp_bind_addr() { return env_text("QUILLBAY_MCP_BIND").value_or("127.0.0.1"); }

std::optional<std::string> configured_mcp_port_string() {
  // A set but unparsable value still wins: "abc" is returned and MCP_PORT is not consulted.
  if (auto port = env_text("QUILLBAY_MCP_PORT")) return port;
  return env_text("MCP_PORT");
}

std::optional<uint16_t> parse_port_text(std::string_view text) {
  // Only one sign is dropped, so "+8080" gives 8080 while "++1" fails at the second "+".
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Checking after each digit keeps value at 65535 or less before the next multiplication, so
    // long input cannot overflow 32 bits.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

Result<boost::asio::ip::tcp::endpoint> parse_socket_address(std::string_view bind_text, uint16_t port) {
  boost::system::error_code ec;
  boost::asio::ip::address address;
  if (bind_text.starts_with('[') && bind_text.ends_with(']')) {
    std::string inner(bind_text.substr(1, bind_text.size() - 2));
    address = boost::asio::ip::make_address_v6(inner, ec);
  } else if (bind_text.find(':') != std::string_view::npos) {
    // An IPv6 address needs its brackets once the port is joined on.
    return fail("invalid socket address syntax");
  } else {
    address = boost::asio::ip::make_address_v4(std::string(bind_text), ec);
  }
  if (ec) return fail("invalid socket address syntax");
  return boost::asio::ip::tcp::endpoint(address, port);
}

bool is_loopback_bind(const boost::asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().is_loopback();
  return address.to_v6() == boost::asio::ip::address_v6::loopback();
}

}  // namespace mcp
