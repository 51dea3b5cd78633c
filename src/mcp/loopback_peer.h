// Whether the client end of a loopback TCP connection is still held by a process.
//
// A client that half-closes (ends its sending side and waits for the answer) and a client that
// closes its socket outright look the same to the server: both send the end of input. On the
// loopback interface the client's socket lives in this machine's own TCP table, where the kernel
// shows whether a process still holds it (a socket no process holds any more has no inode). The
// MCP server listens on loopback only, so every one of its clients can be looked up this way.
#pragma once

#include <boost/asio/ip/tcp.hpp>

namespace mcp {

enum class LoopbackPeer {
  held,      // a process still holds the client's socket: it may still read an answer
  released,  // the client's socket is closed (or gone): nobody will read an answer
  unknown,   // the TCP table could not be read
};

// The client socket of the connection whose server end is `server` and client end `client`, as
// /proc/net/tcp (IPv4) or /proc/net/tcp6 (IPv6) shows it.
LoopbackPeer loopback_peer_state(const boost::asio::ip::tcp::endpoint& server,
                                 const boost::asio::ip::tcp::endpoint& client);

}  // namespace mcp
