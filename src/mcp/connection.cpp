#include "mcp/connection.h"

#include <boost/asio/post.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>

#include "log/logging.h"
#include "mcp/loopback_peer.h"
#include "mcp/rpc_endpoint.h"

namespace mcp {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr uint32_t kMaxHeaderBytes = 32 * 1024;
// How long a run's connection may wait for its next request; any other waits the head deadline.
constexpr std::chrono::seconds kIdleTimeout{120};
constexpr std::chrono::seconds kTransferTimeout{60};
// Bytes of a pipelined next request kept while a call is open; beyond that the watch stops.
constexpr size_t kMaxBufferedWhileWaiting = 64 * 1024;
// After a final answer: how long, and how much, of what the client still sends is read and dropped.
constexpr std::chrono::seconds kLingerTimeout{2};
constexpr size_t kMaxDrainedBytes = 4 * 1024 * 1024;
// How often a call whose client half-closed looks whether the client still holds its socket.
constexpr std::chrono::seconds kClientCheckInterval{2};

std::string_view view(beast::string_view text) { return {text.data(), text.size()}; }

std::optional<std::string_view> single_field(const http::fields& fields, http::field name) {
  if (fields.count(name) != 1) return std::nullopt;
  return view(fields[name]);
}

std::optional<std::string_view> first_field(const http::fields& fields, http::field name) {
  auto found = fields.find(name);
  if (found == fields.end()) return std::nullopt;
  return view(found->value());
}

HeaderFields header_fields(const http::fields& fields) {
  HeaderFields out;
  for (const auto& field : fields) out.emplace_back(view(field.name_string()), view(field.value()));
  return out;
}

bool is_parse_error(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

}  // namespace

McpConnection::McpConnection(net::ip::tcp::socket socket, McpServer::Strand strand, std::shared_ptr<McpServer> server)
    : strand_(std::move(strand)), stream_(std::move(socket)), server_(std::move(server)) {}

McpConnection::~McpConnection() { server_->connection_ended(this); }

void McpConnection::start() {
  beast::error_code ignored;
  server_end_ = stream_.socket().local_endpoint(ignored);
  client_end_ = stream_.socket().remote_endpoint(ignored);
  net::post(strand_, [self = shared_from_this()] { self->read_header(); });
}

void McpConnection::shut_down() {
  net::post(strand_, [self = shared_from_this()] {
    if (self->call_) self->call_->cancel();
    self->close();
  });
}

void McpConnection::close() {
  if (closed_) return;
  closed_ = true;
  if (call_) call_->cancel();
  call_.reset();
  client_check_ended();
  beast::error_code ignored;
  stream_.socket().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
  stream_.close();
}

void McpConnection::read_header() {
  if (closed_) return;
  // After end of input only what is buffered can still form a request; the socket is not read
  // again (a read after the end would wait for an event that never comes).
  if (input_ended_ && buffer_.size() == 0) return close();
  parser_.emplace();
  parser_->header_limit(kMaxHeaderBytes);
  parser_->body_limit(kMaxBodyBytes);
  // A connection that has not shown a run's secret holds a slot only as long as a client that
  // means to ask something takes to say so.
  if (run_) stream_.expires_after(kIdleTimeout);
  else stream_.expires_after(server_->head_deadline());
  http::async_read_header(stream_, buffer_, *parser_,
                          [self = shared_from_this()](beast::error_code ec, size_t) { self->on_header(ec); });
}

void McpConnection::on_header(beast::error_code ec) {
  if (closed_) return;
  if (ec == http::error::header_limit) return write(text_answer(431, "Request header fields too large"), false);
  if (ec == http::error::body_limit)
    return write(text_answer(413, "Failed to buffer the request body: length limit exceeded"), false);
  if (is_parse_error(ec)) return write(text_answer(400, "Bad request: " + ec.message()), false);
  if (ec) return close();  // the client went away, or stayed silent too long

  const Request& request = parser_->get();
  const std::string_view target = view(request.target());
  if (target.substr(0, target.find('?')) != "/mcp") return refuse(text_answer(404, "Not found"));
  if (request.method() != http::verb::post && request.method() != http::verb::get) {
    HttpAnswer refused = text_answer(405, "Method not allowed");
    refused.headers.emplace_back("Allow", "GET, POST");
    return refuse(std::move(refused));
  }
  RequestHead head;
  head.host = single_field(request, http::field::host);
  head.has_origin = request.find(http::field::origin) != request.end();
  head.authorization = single_field(request, http::field::authorization);
  head.target = target;
  auto caller = check_access(head, ListenHost{server_->bind_text(), server_->port()},
                             [this](std::string_view secret) { return server_->resolve(secret); });
  const bool within_share = stand_as(caller ? std::optional(caller->run_id) : std::nullopt);
  if (!caller || !within_share) {
    HttpAnswer refused = caller ? text_answer(429, "Too many open connections for this run") : std::move(caller.error());
    logging::backend_log("[MCP] Refused " + std::string(view(request.method_string())) + " " + log_safe(target) + ": " +
                         std::to_string(refused.status) + " " + refused.body);
    return refuse(std::move(refused));
  }
  caller_ = std::move(*caller);

  if (request.method() == http::verb::get)
    return refuse(handle_sse(first_field(request, http::field::accept), header_fields(request)));
  if (!is_json_content_type(first_field(request, http::field::content_type)))
    return refuse(text_answer(415, "Expected request with `Content-Type: application/json`"));
  if (auto expect = first_field(request, http::field::expect); expect && beast::iequals(beast::string_view(expect->data(), expect->size()), "100-continue")) {
    // The client holds its body back until it is told to go on.
    auto go_on = std::make_shared<http::response<http::empty_body>>(http::status::continue_, request.version());
    in_flight_ = go_on;
    stream_.expires_after(kTransferTimeout);
    return http::async_write(stream_, *go_on, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->close();
      self->read_body();
    });
  }
  read_body();
}

void McpConnection::read_body() {
  if (closed_) return;
  stream_.expires_after(kTransferTimeout);
  http::async_read(stream_, buffer_, *parser_,
                   [self = shared_from_this()](beast::error_code ec, size_t) { self->on_body(ec); });
}

void McpConnection::on_body(beast::error_code ec) {
  if (closed_) return;
  if (ec == http::error::body_limit)
    return write(text_answer(413, "Failed to buffer the request body: length limit exceeded"), false);
  if (ec) return close();
  dispatch_post();
}

void McpConnection::dispatch_post() {
  const Request& request = parser_->get();
  std::weak_ptr<McpConnection> weak = weak_from_this();
  auto strand = strand_;
  dispatching_ = true;
  call_ = handle_rpc(server_->state(), caller_, request.body(), header_fields(request),
                     [weak, strand](HttpAnswer answer) {
                       auto self = weak.lock();
                       if (!self) return;
                       // Answered inside handle_rpc: taken up as soon as it returns.
                       if (strand.running_in_this_thread() && self->dispatching_) {
                         self->answer_ = std::move(answer);
                         return;
                       }
                       net::post(strand, [self, answer = std::move(answer)]() mutable {
                         self->call_answered(std::move(answer));
                       });
                     });
  dispatching_ = false;
  if (answer_) {
    call_.reset();
    HttpAnswer ready = std::move(*answer_);
    answer_.reset();
    return write(std::move(ready), request.keep_alive());
  }
  watch_for_disconnect();
}

bool McpConnection::stand_as(const std::optional<std::string>& run_id) {
  if (run_ == run_id) return true;
  const bool taken = server_->connection_standing(this, run_id);
  run_ = taken ? run_id : std::nullopt;
  return taken;
}

void McpConnection::watch_for_disconnect() {
  if (closed_ || input_ended_ || buffer_.size() >= kMaxBufferedWhileWaiting) return;
  watching_ = true;
  stream_.expires_never();
  stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, size_t bytes) {
    self->on_watch(ec, bytes);
  });
}

void McpConnection::on_watch(beast::error_code ec, size_t bytes) {
  watching_ = false;
  if (closed_) return;
  buffer_.commit(bytes);
  // End of input: the client sends nothing more. It half-closed and waits for its answer, or it
  // closed its socket (told apart below). Later reads would only see the end again, so the watch
  // ends here; a next request head, if any, comes from what is buffered.
  if (ec == net::error::eof) input_ended_ = true;
  if (answer_) {
    HttpAnswer ready = std::move(*answer_);
    answer_.reset();
    return write(std::move(ready), parser_->get().keep_alive());
  }
  if (ec && !input_ended_) {
    // The connection broke (reset) while its call was open: the call is cancelled with it.
    return close();
  }
  if (input_ended_ && call_) {
    // A client that closed its socket reads no answer: its call is cancelled, as a broken
    // connection's is. One that only half-closed is looked at again now and then while its call
    // runs; those checks also keep this connection alive, as no read is outstanding any more.
    if (client_released()) return close();
    check_client_later();
  }
  watch_for_disconnect();
}

void McpConnection::client_check_ended() {
  if (client_check_) client_check_->cancel();
}

bool McpConnection::client_released() const {
  return loopback_peer_state(server_end_, client_end_) == LoopbackPeer::released;
}

void McpConnection::check_client_later() {
  if (!client_check_) client_check_.emplace(strand_);
  client_check_->expires_after(kClientCheckInterval);
  client_check_->async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec || self->closed_ || !self->call_) return;
    if (self->client_released()) return self->close();
    self->check_client_later();
  });
}

void McpConnection::call_answered(HttpAnswer answer) {
  client_check_ended();
  if (closed_) return;
  call_.reset();
  if (watching_) {
    // The watch read ends first; its handler writes the answer.
    answer_ = std::move(answer);
    stream_.socket().cancel();
    return;
  }
  write(std::move(answer), parser_->get().keep_alive());
}

void McpConnection::refuse(HttpAnswer answer) {
  const bool keep_alive = parser_->is_done() && parser_->get().keep_alive();
  write(std::move(answer), keep_alive);
}

void McpConnection::write(HttpAnswer answer, bool keep_alive) {
  if (closed_) return;
  const unsigned version = parser_ && parser_->is_header_done() ? parser_->get().version() : 11;
  auto response = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(answer.status), version);
  if (!answer.content_type.empty()) response->set(http::field::content_type, answer.content_type);
  response->body() = std::move(answer.body);
  response->keep_alive(keep_alive);
  for (auto& [name, value] : answer.headers)
    if (!(beast::iequals(name, "Connection") && !keep_alive)) response->set(name, value);
  response->prepare_payload();
  in_flight_ = response;
  stream_.expires_after(kTransferTimeout);
  http::async_write(stream_, *response, [self = shared_from_this(), keep_alive](beast::error_code ec, size_t) {
    self->on_written(ec, keep_alive);
  });
}

void McpConnection::on_written(beast::error_code ec, bool keep_alive) {
  in_flight_.reset();
  if (ec) return close();
  if (!keep_alive) return linger_close();
  read_header();
}

void McpConnection::linger_close() {
  // Closing with unread bytes (a refused body still arriving) would reset the connection and
  // could take the answer with it: the sending side ends first, and what still comes is read and
  // dropped for a short while. After end of input nothing more comes.
  if (input_ended_) return close();
  beast::error_code ignored;
  stream_.socket().shutdown(net::ip::tcp::socket::shutdown_send, ignored);
  stream_.expires_after(kLingerTimeout);
  drain();
}

void McpConnection::drain() {
  if (closed_) return;
  buffer_.consume(buffer_.size());
  stream_.async_read_some(buffer_.prepare(16 * 1024), [self = shared_from_this()](beast::error_code ec, size_t bytes) {
    self->drained_ += bytes;
    if (ec || self->drained_ > kMaxDrainedBytes) return self->close();
    self->drain();
  });
}

}  // namespace mcp
