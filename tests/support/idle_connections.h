// A flood of idle clients: connections to a server on 127.0.0.1 that never send a byte, and a look
// at how many of them the server has closed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace test_support {

class IdleConnections {
 public:
  // Opens count connections to 127.0.0.1:port, one after another (each connect completes once the
  // listener's backlog holds it, whether or not the server has accepted it yet).
  IdleConnections(uint16_t port, size_t count);
  ~IdleConnections();
  IdleConnections(const IdleConnections&) = delete;
  IdleConnections& operator=(const IdleConnections&) = delete;

  // How many connected.
  size_t connected() const;
  // How many the server has closed by now (end of stream or reset), looked at without waiting.
  size_t closed_by_server();
  // Whether the server has closed the i-th connection (in the order they were opened).
  bool closed(size_t i) const { return closed_[i]; }

 private:
  std::vector<int> fds_;
  std::vector<bool> closed_;
};

}  // namespace test_support
