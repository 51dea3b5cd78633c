// A small HTTP/1.1 server on the loopback interface (Boost.Beast), for the application's local
// endpoints: it listens on 127.0.0.1 only, never on a wildcard or IPv6 address, and runs on the
// executor it is given.
//
// Binding sets SO_REUSEADDR (a restart may bind while old connections linger in TIME_WAIT) and
// never SO_REUSEPORT, so a port another socket listens on is refused, not shared.
//
// Each connection reads one request at a time (keep-alive as the client asks) within bounds: the
// request line and header fields together at most Limits::header_bytes, the body at most
// Limits::body_bytes, and the whole request within Limits::read_timeout of the read's start (an
// idle keep-alive connection ends after the same time). A request past a bound, one that does not
// parse, or a client that goes quiet is closed without an answer and never reaches the handler.
//
// At most Limits::max_connections connections are held at once, so that no client can take the
// process's file descriptors by opening connections and sending nothing: a connection that arrives
// when every slot is taken takes the place of the one that has held its slot longest, which is
// closed at once (net/connection_slots.h).
// The request target is handed over exactly as received (nothing decoded or normalised).
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/optional/optional.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace loopback_http {

// The text of an answer: its own, or a view of bytes that stay unchanged for the life of the
// process (a page built once), which is then sent without being copied into every answer.
class AnswerText {
 public:
  AnswerText() = default;
  AnswerText(std::string text) : owned_(std::move(text)) {}
  AnswerText(const char* text) : owned_(text) {}
  static AnswerText lasting(std::string_view bytes) {
    AnswerText text;
    text.lasting_ = bytes;
    text.is_lasting_ = true;
    return text;
  }
  std::string_view view() const { return is_lasting_ ? lasting_ : std::string_view(owned_); }

 private:
  std::string owned_;
  std::string_view lasting_;
  bool is_lasting_ = false;
};

// The body type of answers (written only, never parsed).
struct AnswerBody {
  using value_type = AnswerText;
  static std::uint64_t size(const value_type& body) { return body.view().size(); }

  class writer {
   public:
    using const_buffers_type = boost::asio::const_buffer;
    template <bool isRequest, class Fields>
    writer(const boost::beast::http::header<isRequest, Fields>&, const value_type& body) : bytes_(body.view()) {}
    void init(boost::system::error_code& ec) { ec = {}; }
    boost::optional<std::pair<const_buffers_type, bool>> get(boost::system::error_code& ec) {
      ec = {};
      return {{boost::asio::const_buffer(bytes_.data(), bytes_.size()), false}};
    }

   private:
    std::string_view bytes_;
  };
};

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<AnswerBody>;

struct Limits {
  size_t header_bytes = 16 * 1024;  // request line and header fields together
  size_t body_bytes = 64 * 1024;
  std::chrono::milliseconds read_timeout{10'000};  // also bounds writing one response
  size_t max_connections = 64;                      // held at once
};

class Connection;

// Sends the answer to one request, from any thread. Called at most once; a responder dropped
// without an answer closes its connection. The server sets the keep-alive and length fields.
class Responder {
 public:
  explicit Responder(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&&) noexcept = default;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  void operator()(Response response);

 private:
  std::shared_ptr<Connection> connection_;
};

// Answers one request. Runs on the connection's strand of the executor, so it must not block:
// work that blocks moves elsewhere and answers through the responder when done.
using Handler = std::function<void(Request&& request, Responder respond)>;

// An empty-bodied answer with the request's HTTP version (404, 405, 400, ...).
Response empty_response(const Request& request, unsigned status);

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Binds 127.0.0.1:port (0: a free port) and listens; connections wait in the backlog until
  // serve(). Fails with the system's error (address_in_use when another socket holds the port).
  static std::expected<std::shared_ptr<Server>, boost::system::error_code> bind(boost::asio::io_context& io,
                                                                                uint16_t port, Limits limits,
                                                                                Handler handler);
  ~Server();

  // The bound port (the chosen one when bound to port 0).
  uint16_t port() const { return port_; }

  // Starts accepting. A failure that ends the accepting for good (not a passing shortage of file
  // descriptors or memory, which is retried shortly, and not stop()) stops the server and is then
  // passed to on_error once, on the executor.
  void serve(std::function<void(const boost::system::error_code&)> on_error);

  // Stops accepting, closes the listening socket and every open connection. Safe from any thread,
  // more than once. The server object lives on until its pending work has unwound.
  void stop();
  bool stopped() const;

  // Connections holding a slot now (accepted and not yet closed, nor let go to make room).
  size_t open_connections() const;

 private:
  friend class Connection;
  struct State;
  explicit Server(std::shared_ptr<State> state, uint16_t port) : state_(std::move(state)), port_(port) {}
  void accept_next();

  std::shared_ptr<State> state_;
  uint16_t port_;
};

}  // namespace loopback_http
