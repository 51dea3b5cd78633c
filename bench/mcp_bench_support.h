// What the MCP server's benchmarks share: a keep-alive loopback client that presents a run's
// secret, percentiles of latencies, and a log folder of the process's own.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/app_handle.h"
#include "log/logging.h"
#include "support/temp_dir.h"

namespace mcp_bench {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// One keep-alive client connection.
class Client {
 public:
  Client(uint16_t port, std::string secret) : socket_(io_), port_(port), secret_(std::move(secret)) {
    socket_.connect({net::ip::address_v4::loopback(), port});
    socket_.set_option(tcp::no_delay(true));
  }
  // Sends one POST and reads its answer; the time it took.
  Clock::duration post(const std::string& body) {
    http::request<http::string_body> request{http::verb::post, "/mcp", 11};
    request.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
    request.set(http::field::authorization, "Bearer " + secret_);
    request.set(http::field::content_type, "application/json");
    request.body() = body;
    request.prepare_payload();
    http::response<http::string_body> response;
    const auto start = Clock::now();
    http::write(socket_, request);
    http::read(socket_, buffer_, response);
    const auto took = Clock::now() - start;
    if (response.result_int() != 200) throw std::runtime_error("answered " + std::to_string(response.result_int()));
    last_body_ = std::move(response.body());
    return took;
  }
  // The body of the last answer post() read.
  const std::string& last_body() const { return last_body_; }
  // Sends one POST and leaves its answer unread.
  void send_only(const std::string& body) {
    std::string text = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\nAuthorization: Bearer " +
                       secret_ + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\n\r\n" + body;
    net::write(socket_, net::buffer(text));
  }

 private:
  net::io_context io_;
  tcp::socket socket_;
  uint16_t port_;
  std::string secret_;
  beast::flat_buffer buffer_;
  std::string last_body_;
};

inline double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())))];
}

// The server's lines go to a log folder of the bench's own and to a silenced standard error. The
// log folder is fixed for the life of the process, so it outlives every bed.
inline void log_to_own_folder(const app::AppHandle& app) {
  static test_support::TempDir log_dir;
  static const bool done = [&] {
    ::setenv("QUILLBAY_LOG_DIR", (log_dir.path() / "logs").c_str(), 1);
    if (!logging::init_logging(app.log_context())) throw std::runtime_error("logging failed");
    const int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, STDERR_FILENO);
    ::close(null_fd);
    return true;
  }();
  (void)done;
}

}  // namespace mcp_bench
