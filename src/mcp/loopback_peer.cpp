#include "mcp/loopback_peer.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace mcp {

namespace {

// An address and port as the kernel's TCP table writes them: the address's bytes as native 32-bit
// words in upper-case hex, a colon, the port in hex ("0100007F:1F90" for 127.0.0.1:8080 on a
// little-endian machine).
std::string table_text(const boost::asio::ip::tcp::endpoint& endpoint) {
  std::string text;
  char word_text[9];
  auto add_words = [&](const unsigned char* bytes, size_t count) {
    for (size_t i = 0; i < count; i += 4) {
      uint32_t word;
      std::memcpy(&word, bytes + i, 4);
      std::snprintf(word_text, sizeof word_text, "%08" PRIX32, word);
      text += word_text;
    }
  };
  if (endpoint.address().is_v4()) {
    const auto bytes = endpoint.address().to_v4().to_bytes();
    add_words(bytes.data(), bytes.size());
  } else {
    const auto bytes = endpoint.address().to_v6().to_bytes();
    add_words(bytes.data(), bytes.size());
  }
  char port_text[6];
  std::snprintf(port_text, sizeof port_text, "%04X", static_cast<unsigned>(endpoint.port()));
  return text + ":" + port_text;
}

}  // namespace

LoopbackPeer loopback_peer_state(const boost::asio::ip::tcp::endpoint& server,
                                 const boost::asio::ip::tcp::endpoint& client) {
  std::ifstream table(server.address().is_v4() ? "/proc/net/tcp" : "/proc/net/tcp6");
  if (!table) return LoopbackPeer::unknown;
  // The client's row: its own address is the connection's client end, its remote the server end.
  const std::string local = table_text(client), remote = table_text(server);
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, row_local, row_remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> row_local >> row_remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
      continue;
    if (row_local != local || row_remote != remote) continue;
    return inode == "0" ? LoopbackPeer::released : LoopbackPeer::held;
  }
  if (table.bad()) return LoopbackPeer::unknown;
  return LoopbackPeer::released;
}

}  // namespace mcp
