// A loopback HTTP/1.1 server for download and REST tests (Boost.Beast): each path (the raw request
// target) answers with a body from memory or a file, with or without a Content-Length (chunked),
// any status, or a redirect; it counts the requests per path, records every request (method, raw
// target, headers, body), and can hold a response back for a while or run a hook first.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace test_support {

struct HttpRoute {
  unsigned status = 200;
  std::string body;                                // used when file is empty
  std::optional<std::filesystem::path> file;       // served from disk
  bool with_length = true;                         // false: chunked, no Content-Length
  std::optional<std::string> location;             // a Location header (redirects)
  std::chrono::milliseconds delay{0};              // held back before the answer
  std::optional<std::string> content_type;         // a Content-Type header
  std::function<void()> before_answer;             // run on the server's thread before answering

  // A route answering status with body.
  static HttpRoute answer(unsigned status, std::string body) {
    HttpRoute route;
    route.status = status;
    route.body = std::move(body);
    return route;
  }
};

// One request as it arrived.
struct HttpRequestRecord {
  std::string method;
  std::string target;                                       // raw, as sent
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;
  // The first header of that name (case-insensitive), none when absent.
  std::optional<std::string> header(std::string_view name) const;
};

class HttpFileServer {
 public:
  HttpFileServer();  // listens on 127.0.0.1, a free port
  ~HttpFileServer();
  HttpFileServer(const HttpFileServer&) = delete;
  HttpFileServer& operator=(const HttpFileServer&) = delete;

  // "http://127.0.0.1:<port>"
  std::string base_url() const;
  void route(const std::string& path, HttpRoute route);
  // Requests seen for a path (404 answers for unknown paths count too).
  int requests(const std::string& path) const;
  // Every request so far, in arrival order.
  std::vector<HttpRequestRecord> received() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace test_support
