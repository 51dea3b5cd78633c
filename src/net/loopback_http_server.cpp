#include "net/loopback_http_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <vector>

#include "net/connection_slots.h"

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
        handler(std::move(handler)),
        slots(net_limits::SlotRules{limits.max_connections, limits.max_connections}) {}

  asio::io_context& io;
  tcp::acceptor acceptor;
  asio::steady_timer retry;  // the pause after a passing shortage of descriptors or memory
  const Limits limits;
  const Handler handler;
  std::function<void(const error_code&)> on_error;
  std::atomic<bool> stopping{false};

  mutable std::mutex mutex;
  // Every client is a stranger here: the connection that has waited longest makes room.
  net_limits::ConnectionSlots slots;
};

using Strand = asio::strand<asio::io_context::executor_type>;

// A completion handler that continues the connection's own chain of operations. Asio then runs an
// operation that completes at once (the next request is already there) on the current thread,
// instead of waking another thread of the executor to run it.
template <class Fn>
struct Continuation {
  Fn fn;
  template <class... Args>
  void operator()(Args&&... args) {
    fn(std::forward<Args>(args)...);
  }
  friend bool asio_handler_is_continuation(Continuation*) { return true; }
};
template <class Fn>
Continuation(Fn) -> Continuation<Fn>;

// One accepted connection. Every step runs on the connection's strand; answer() and abandon() may
// be called from any thread and hop onto it.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, Strand strand, std::shared_ptr<Server::State> state)
      : strand_(std::move(strand)), socket_(std::move(socket)), timer_(strand_), state_(std::move(state)) {}

  ~Connection() {
    std::lock_guard lock(state_->mutex);
    state_->slots.release(this);
  }

  void start() {
    error_code ignored;
    socket_.non_blocking(true, ignored);  // so that write() can try a write without waiting
    asio::post(strand_, [self = shared_from_this()] { self->read_next(); });
  }

  void answer(Response response) {
    // An answer given by the handler itself goes out at once; one from elsewhere hops onto the
    // connection's strand first.
    if (strand_.running_in_this_thread()) return write(std::move(response));
    asio::post(strand_,
               [self = shared_from_this(), response = std::move(response)]() mutable { self->write(std::move(response)); });
  }

  void abandon() {
    asio::post(strand_, [self = shared_from_this()] { self->close(); });
  }

 private:
  using Clock = std::chrono::steady_clock;

  // The connection's one deadline, kept lazily: the timer waits for the deadline it saw when it
  // was armed and, firing early because the deadline has moved on since, waits again. So a request
  // costs no timer cancellation and no extra completion. Every deadline is the same time ahead,
  // so a new one is never earlier than the one the timer waits for.
  void set_deadline() {
    deadline_ = Clock::now() + state_->limits.read_timeout;
    if (!timer_waiting_) wait_for_deadline();
  }
  void clear_deadline() { deadline_ = Clock::time_point::max(); }

  void wait_for_deadline() {
    timer_waiting_ = true;
    timer_.expires_at(deadline_);
    timer_.async_wait([self = shared_from_this()](error_code ec) {
      self->timer_waiting_ = false;
      if (ec || self->closed_ || self->deadline_ == Clock::time_point::max()) return;
      if (Clock::now() >= self->deadline_) return self->close();
      self->wait_for_deadline();
    });
  }

  void read_next() {
    if (closed_) return;
    if (state_->stopping) return close();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(state_->limits.header_bytes));
    parser_->body_limit(state_->limits.body_bytes);
    set_deadline();
    http::async_read(socket_, buffer_, *parser_,
                     Continuation{[self = shared_from_this()](error_code ec, size_t) { self->on_read(ec); }});
  }

  void on_read(error_code ec) {
    // The end of the stream, a time-out, a bound passed or a request that does not parse: the
    // connection ends without an answer.
    if (ec) return close();
    Request request = parser_->release();
    parser_.reset();
    keep_alive_ = request.keep_alive();
    // The handler may answer later (work elsewhere); the connection waits without a deadline.
    clear_deadline();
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
    serializer_.emplace(*response_);
    // An answer that fits the socket's send buffer is written right here: it then costs no
    // completion on the executor, whose hand-offs between its threads cost more than the write.
    error_code ec;
    while (!ec && !serializer_->is_done()) http::write_some(socket_, *serializer_, ec);
    if (!ec) return written();
    if (ec != asio::error::would_block && ec != asio::error::try_again) return close();
    set_deadline();
    http::async_write(socket_, *serializer_, Continuation{[self = shared_from_this()](error_code ec, size_t) {
                        if (ec) return self->close();
                        self->written();
                      }});
  }

  void written() {
    serializer_.reset();
    response_.reset();
    if (!keep_alive_) return close();
    read_next();
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    error_code ignored;
    timer_.cancel();
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  Strand strand_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();
  bool timer_waiting_ = false;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<Response> response_;
  std::optional<http::response_serializer<AnswerBody>> serializer_;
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
  Strand strand = asio::make_strand(state_->io);
  state_->acceptor.async_accept(strand, [self = shared_from_this(), strand](error_code ec, tcp::socket socket) {
    auto& state = *self->state_;
    if (state.stopping) return;
    if (!ec) {
      auto connection = std::make_shared<Connection>(std::move(socket), strand, self->state_);
      net_limits::ConnectionSlots::Admission admission;
      {
        std::lock_guard lock(state.mutex);
        admission = state.slots.admit(connection.get(), connection);
      }
      if (admission.let_go) std::static_pointer_cast<Connection>(admission.let_go)->abandon();
      if (admission.admitted) connection->start();
      else connection->abandon();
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
  std::vector<std::shared_ptr<void>> open;
  {
    std::lock_guard lock(state_->mutex);
    open = state_->slots.open();
  }
  for (auto& connection : open) std::static_pointer_cast<Connection>(connection)->abandon();
}

bool Server::stopped() const { return state_->stopping; }

size_t Server::open_connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->slots.held();
}

}  // namespace loopback_http
