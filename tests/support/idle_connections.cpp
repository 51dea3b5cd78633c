/*
 * Opens silent TCP connections and later checks, without blocking, which ones the server has
 * ended. fds_ and closed_ grow together, so an index means the same connection in both. closed()
 * only reads what the last closed_by_server() call found.
 */
#include "support/idle_connections.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace test_support {

IdleConnections::IdleConnections(uint16_t port, size_t count) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (size_t i = 0; i < count; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The first failure ends the flood, so connected() can be less than count.
    if (fd < 0) break;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      break;
    }
    fds_.push_back(fd);
    closed_.push_back(false);
  }
}

IdleConnections::~IdleConnections() {
  for (int fd : fds_) ::close(fd);
}

size_t IdleConnections::connected() const { return fds_.size(); }

size_t IdleConnections::closed_by_server() {
  size_t closed = 0;
  for (size_t i = 0; i < fds_.size(); ++i) {
    // A connection once found closed stays so and is not polled again.
    if (!closed_[i]) {
      pollfd ready{fds_[i], POLLIN, 0};
      char byte;
      // The server sends nothing to a client that asked nothing: readable means closed.
      if (::poll(&ready, 1, 0) == 1 && ::recv(fds_[i], &byte, 1, MSG_DONTWAIT) <= 0) closed_[i] = true;
    }
    closed += closed_[i];
  }
  return closed;
}

}  // namespace test_support
