// The accept loop of the tests' loopback HTTP servers: listens on 127.0.0.1 at a free port and
// hands each accepted connection to serve() on a thread of its own. stop() (also run by the
// destructor) ends the accepting, shuts down the connections still open (a client that keeps one
// open would otherwise block its reader) and joins every connection thread. An owner whose serve()
// uses its own members calls stop() before those members go.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace test_support {

class LoopbackListener {
 public:
  using Serve = std::function<void(boost::asio::ip::tcp::socket&)>;

  explicit LoopbackListener(Serve serve);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  uint16_t port() const { return port_; }
  // True once stop() has begun: a serve() loop ends at its next request.
  bool stopping() const { return stopping_; }
  void stop();

 private:
  void accept_loop();

  Serve serve_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  uint16_t port_ = 0;
  std::mutex mutex_;
  std::set<int> open_sockets_;
  std::vector<std::thread> connections_;
  std::thread accept_thread_;
  std::atomic<bool> stopping_{false};
};

}  // namespace test_support
