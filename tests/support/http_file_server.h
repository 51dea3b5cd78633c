// A loopback HTTP/1.1 server for download tests (Boost.Beast): each path answers with a body from
// memory or a file, with or without a Content-Length (chunked), any status, or a redirect; it counts
// the requests per path and can hold a response back for a while.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace test_support
