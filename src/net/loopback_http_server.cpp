#include "net/loopback_http_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace loopback_http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Everything the accept loop and the connections share. The connections hold it too, so it outlives
// the server object while any of them is open.
struct Server::State {
  State(asio::io_context& io, Limits limits, Handler handler)
      : io(io), acceptor(asio::make_strand(io)), retry(acceptor.get_executor()), limits(limits),
        handler(std::move(handler)) {}

  asio::io_context& io;
  tcp::acceptor acceptor;
  asio::steady_timer retry;  // the pause after a passing shortage of descriptors or memory
  const Limits limits;
  const Handler handler;
  std::function<void(const error_code&)> on_error;
  std::atomic<bool> stopping{false};

  mutable std::mutex mutex;
  std::unordered_map<const Connection*, std::weak_ptr<Connection>> connections;
};

// One accepted connection. Every step runs on the connection's strand; answer() and abandon() may
// be called from any thread and hop onto it.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, std::shared_ptr<Server::State> state)
      : stream_(std::move(socket)), state_(std::move(state)) {}

  ~Connection() {
    std::lock_guard lock(state_->mutex);
    state_->connections.erase(this);
  }

  void start() {
    {
      std::lock_guard lock(state_->mutex);
      state_->connections.emplace(this, weak_from_this());
    }
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->read_next(); });
  }

  void answer(Response response) {
    asio::post(stream_.get_executor(),
               [self = shared_from_this(), response = std::move(response)]() mutable { self->write(std::move(response)); });
  }

  void abandon() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->close(); });
  }

 private:
  void read_next() {
    if (state_->stopping) return close();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(state_->limits.header_bytes));
    parser_->body_limit(state_->limits.body_bytes);
    stream_.expires_after(state_->limits.read_timeout);
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](error_code ec, size_t) {
      self->on_read(ec);
    });
  }

  void on_read(error_code ec) {
    // The end of the stream, a time-out, a bound passed or a request that does not parse: the
    // connection ends without an answer.
    if (ec) return close();
    Request request = parser_->release();
    parser_.reset();
    keep_alive_ = request.keep_alive();
    // The handler may answer later (work elsewhere); the connection waits without a deadline.
    stream_.expires_never();
    try {
      state_->handler(std::move(request), Responder(shared_from_this()));
    } catch (...) {
      close();  // a failing handler costs its connection, never the executor's thread
    }
  }

  void write(Response response) {
    if (closed_) return;
    response.keep_alive(keep_alive_);
    response.prepare_payload();
    response_.emplace(std::move(response));
    stream_.expires_after(state_->limits.read_timeout);
    http::async_write(stream_, *response_, [self = shared_from_this()](error_code ec, size_t) {
      self->response_.reset();
      if (ec || !self->keep_alive_) return self->close();
      self->read_next();
    });
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<Response> response_;
  bool keep_alive_ = false;
  bool closed_ = false;
  std::shared_ptr<Server::State> state_;
};

Responder::~Responder() {
  if (connection_) connection_->abandon();
}

void Responder::operator()(Response response) {
  if (auto connection = std::move(connection_)) connection->answer(std::move(response));
}

Response empty_response(const Request& request, unsigned status) {
  Response response{static_cast<http::status>(status), request.version()};
  return response;
}

std::expected<std::shared_ptr<Server>, error_code> Server::bind(asio::io_context& io, uint16_t port, Limits limits,
                                                                Handler handler) {
  auto state = std::make_shared<State>(io, limits, std::move(handler));
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  error_code ec;
  state->acceptor.open(endpoint.protocol(), ec);
  if (!ec) state->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) state->acceptor.bind(endpoint, ec);
  if (!ec) state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec);
  const uint16_t bound = state->acceptor.local_endpoint(ec).port();
  if (ec) return std::unexpected(ec);
  return std::shared_ptr<Server>(new Server(std::move(state), bound));
}

Server::~Server() = default;

void Server::serve(std::function<void(const error_code&)> on_error) {
  asio::post(state_->acceptor.get_executor(), [self = shared_from_this(), on_error = std::move(on_error)]() mutable {
    self->state_->on_error = std::move(on_error);
    self->accept_next();
  });
}

namespace {

enum class AcceptFailure { retry_now, retry_later, fatal };

// Errors that belong to one failed connection retry at once; a shortage of descriptors, buffers or
// memory passes once other connections close, so it waits a moment first.
AcceptFailure classify(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return AcceptFailure::fatal;
  switch (ec.value()) {
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EINTR:
      return AcceptFailure::retry_now;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return AcceptFailure::retry_later;
    default:
      return AcceptFailure::fatal;
  }
}

}  // namespace

void Server::accept_next() {
  state_->acceptor.async_accept(asio::make_strand(state_->io), [self = shared_from_this()](error_code ec,
                                                                                           tcp::socket socket) {
    auto& state = *self->state_;
    if (state.stopping) return;
    if (!ec) {
      std::make_shared<Connection>(std::move(socket), self->state_)->start();
      return self->accept_next();
    }
    switch (classify(ec)) {
      case AcceptFailure::retry_now:
        return self->accept_next();
      case AcceptFailure::retry_later:
        state.retry.expires_after(std::chrono::milliseconds(100));
        state.retry.async_wait([self](error_code wait_ec) {
          if (!wait_ec && !self->state_->stopping) self->accept_next();
        });
        return;
      case AcceptFailure::fatal: {
        auto on_error = std::move(state.on_error);
        self->stop();
        if (on_error) on_error(ec);
        return;
      }
    }
  });
}

void Server::stop() {
  if (state_->stopping.exchange(true)) return;
  asio::post(state_->acceptor.get_executor(), [state = state_] {
    error_code ignored;
    state->acceptor.close(ignored);
    state->retry.cancel();
  });
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(state_->mutex);
    for (auto& [raw, weak] : state_->connections)
      if (auto connection = weak.lock()) open.push_back(std::move(connection));
  }
  for (auto& connection : open) connection->abandon();
}

bool Server::stopped() const { return state_->stopping; }

size_t Server::open_connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections.size();
}

}  // namespace loopback_http
