/*
 * Answers HTTP requests on a loopback port from a table of routes. The listener hands each
 * accepted socket to serve(), which loops over the requests of that connection, records each one,
 * and answers from a copy of the matching route. The table, counts and records are shared with the
 * test's calls under one mutex, which is released before the hook, the delay and the write.
 */
#include "support/http_file_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "support/loopback_listener.h"

namespace test_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct HttpFileServer::Impl {
  mutable std::mutex mutex;
  std::map<std::string, HttpRoute> routes;
  std::map<std::string, int> counts;
  std::vector<HttpRequestRecord> received;
  // Declared last so that everything serve() uses exists before a connection can arrive and is
  // destroyed only after the listener.
  LoopbackListener listener{[this](tcp::socket& socket) { serve(socket); }};

  void serve(tcp::socket& socket) {
    beast::error_code ec;
    // Kept across the loop because a read may take in the start of the next request, which the
    // next round then needs.
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      http::read(socket, buffer, req, ec);
      if (ec) break;
      std::string path(req.target());
      HttpRoute route;
      {
        // Recorded before the answer goes out, so a test can see a request whose response is still
        // held back.
        HttpRequestRecord record{std::string(req.method_string()), path, {}, req.body()};
        for (const auto& field : req) record.headers.emplace_back(field.name_string(), field.value());
        std::lock_guard lock(mutex);
        received.push_back(std::move(record));
        counts[path]++;
        auto it = routes.find(path);
        if (it == routes.end()) route.status = 404, route.body = "not found";
        else route = it->second;
      }
      // The mutex is free here, so the hook may itself call route() or requests() without a
      // deadlock.
      if (route.before_answer) route.before_answer();
      if (route.delay.count()) std::this_thread::sleep_for(route.delay);
      bool keep = req.keep_alive();
      if (route.file) {
        http::response<http::file_body> res{static_cast<http::status>(route.status), req.version()};
        res.body().open(route.file->c_str(), beast::file_mode::scan, ec);
        // A file that cannot be opened ends the connection without any answer.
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
        if (route.content_type) res.set(http::field::content_type, *route.content_type);
        res.keep_alive(keep);
        if (route.with_length) res.prepare_payload();
        else res.chunked(true);
        http::write(socket, res, ec);
      }
      if (ec || !keep || listener.stopping()) break;
    }
    // Sends the client an end of stream; an error is ignored because the peer may already be gone.
    socket.shutdown(tcp::socket::shutdown_send, ec);
  }
};

HttpFileServer::HttpFileServer() : impl_(std::make_unique<Impl>()) {}

// Stops the listener while the rest of Impl is still alive for serve().
HttpFileServer::~HttpFileServer() { impl_->listener.stop(); }

std::string HttpFileServer::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->listener.port()); }

void HttpFileServer::route(const std::string& path, HttpRoute route) {
  std::lock_guard lock(impl_->mutex);
  // Replaces an earlier route for the path; a request already being answered keeps its copy.
  impl_->routes[path] = std::move(route);
}

std::vector<HttpRequestRecord> HttpFileServer::received() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

std::optional<std::string> HttpRequestRecord::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (beast::iequals(key, beast::string_view(name.data(), name.size()))) return value;
  return std::nullopt;
}

int HttpFileServer::requests(const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->counts.find(path);
  return it == impl_->counts.end() ? 0 : it->second;
}

}  // namespace test_support
