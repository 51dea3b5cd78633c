/*
 * Accepts connections on one thread and runs the callback for each on a thread of its own, keeping
 * the descriptors being served in a set under the mutex. Stopping depends on order: the flag goes
 * up first, the accept thread is woken and joined, then the recorded sockets are shut down so that
 * blocked reads return, and the connection threads are joined last.
 */
#include "support/loopback_listener.h"

#include <sys/socket.h>

namespace test_support {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

LoopbackListener::LoopbackListener(Serve serve) : serve_(std::move(serve)) {
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(asio::socket_base::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  accept_thread_ = std::thread([this] { accept_loop(); });
}

LoopbackListener::~LoopbackListener() { stop(); }

void LoopbackListener::accept_loop() {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket(io_);
    acceptor_.accept(socket, ec);
    if (stopping_) break;
    if (ec) continue;
    std::lock_guard lock(mutex_);
    connections_.emplace_back([this, s = std::move(socket)]() mutable {
      const int fd = s.native_handle();
      {
        // Checking the flag and recording the descriptor under one lock leaves no gap: either
        // stop() finds the socket in the set, or this thread sees the flag and returns.
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        open_sockets_.insert(fd);
      }
      serve_(s);
      std::lock_guard lock(mutex_);
      open_sockets_.erase(fd);
    });
  }
}

void LoopbackListener::stop() {
  if (stopping_.exchange(true)) return;
  {
    // Wake the blocking accept with one last connection.
    boost::system::error_code ec;
    tcp::socket poke(io_);
    poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
  }
  accept_thread_.join();
  boost::system::error_code ec;
  acceptor_.close(ec);
  {
    std::lock_guard lock(mutex_);
    for (int fd : open_sockets_) ::shutdown(fd, SHUT_RDWR);
  }
  // Joined without the mutex, because a finishing thread takes it to erase its descriptor.
  for (auto& t : connections_) t.join();
}

}  // namespace test_support
