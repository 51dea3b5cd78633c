#include "support/http_file_server.h"

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace test_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct HttpFileServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  uint16_t port = 0;
  mutable std::mutex mutex;
  std::map<std::string, HttpRoute> routes;
  std::map<std::string, int> counts;
  std::vector<std::thread> connections;
  std::thread accept_thread;
  std::atomic<bool> stopping{false};

  void serve(tcp::socket socket) {
    beast::error_code ec;
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      http::read(socket, buffer, req, ec);
      if (ec) break;
      std::string path(req.target());
      HttpRoute route;
      {
        std::lock_guard lock(mutex);
        counts[path]++;
        auto it = routes.find(path);
        if (it == routes.end()) route.status = 404, route.body = "not found";
        else route = it->second;
      }
      if (route.delay.count()) std::this_thread::sleep_for(route.delay);
      bool keep = req.keep_alive();
      if (route.file) {
        http::response<http::file_body> res{static_cast<http::status>(route.status), req.version()};
        res.body().open(route.file->c_str(), beast::file_mode::scan, ec);
        if (ec) break;
        if (route.location) res.set(http::field::location, *route.location);
        res.keep_alive(keep);
        if (route.with_length) res.prepare_payload();
        else res.chunked(true);
        http::write(socket, res, ec);
      } else {
        http::response<http::string_body> res{static_cast<http::status>(route.status), req.version()};
        res.body() = route.body;
        if (route.location) res.set(http::field::location, *route.location);
        res.keep_alive(keep);
        if (route.with_length) res.prepare_payload();
        else res.chunked(true);
        http::write(socket, res, ec);
      }
      if (ec || !keep) break;
    }
    socket.shutdown(tcp::socket::shutdown_send, ec);
  }
};

HttpFileServer::HttpFileServer() : impl_(std::make_unique<Impl>()) {
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->accept_thread = std::thread([impl = impl_.get()] {
    for (;;) {
      beast::error_code ec;
      tcp::socket socket(impl->io);
      impl->acceptor.accept(socket, ec);
      if (impl->stopping) break;
      if (ec) continue;
      std::lock_guard lock(impl->mutex);
      impl->connections.emplace_back([impl, s = std::move(socket)]() mutable { impl->serve(std::move(s)); });
    }
  });
}

HttpFileServer::~HttpFileServer() {
  impl_->stopping = true;
  {
    // Wake the blocking accept with one last connection.
    beast::error_code ec;
    tcp::socket poke(impl_->io);
    poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), impl_->port), ec);
  }
  impl_->accept_thread.join();
  beast::error_code ec;
  impl_->acceptor.close(ec);
  for (auto& t : impl_->connections) t.join();
}

std::string HttpFileServer::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void HttpFileServer::route(const std::string& path, HttpRoute route) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[path] = std::move(route);
}

int HttpFileServer::requests(const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->counts.find(path);
  return it == impl_->counts.end() ? 0 : it->second;
}

}  // namespace test_support
