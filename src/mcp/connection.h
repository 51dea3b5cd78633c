// One accepted connection of the MCP server: reads requests one after another (HTTP/1.1 keep-alive,
// pipelined requests in order), applies the route and the access checks as soon as a request's
// header is in, reads the body only for a request that passed them (so a refused one never
// uploads its body), hands it to the endpoint and writes the answer.
//
// All of its work runs on its own strand. While a tool call is open the connection keeps reading,
// so that a connection that breaks (is reset) cancels its call at once; bytes of a pipelined next
// request that arrive meanwhile are kept for it. End of input is a disconnect only when the client
// closed its socket (loopback_peer.h tells); a client that half-closed (ended its sending side and
// waits) gets its answer, and its call is cancelled should it close its socket later. After end
// of input the connection ends once nothing buffered is left to read.
//
// It tells the server which run's live secret each request head carried, if any, which decides its
// slot (server.h) and how long it may wait for its next request; a head of a run that already
// holds its share of the slots is refused (429).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <memory>
#include <optional>

#include "app/mcp_run_secrets.h"
#include "mcp/http_rules.h"
#include "mcp/server.h"
#include "mcp/tool_call.h"

namespace mcp {

class McpConnection : public std::enable_shared_from_this<McpConnection> {
 public:
  McpConnection(boost::asio::ip::tcp::socket socket, McpServer::Strand strand, std::shared_ptr<McpServer> server);
  ~McpConnection();
  McpConnection(const McpConnection&) = delete;
  McpConnection& operator=(const McpConnection&) = delete;

  void start();
  // Cancels the open call and closes the connection; from any thread.
  void shut_down();

 private:
  using Request = boost::beast::http::request<boost::beast::http::string_body>;

  void read_header();
  void on_header(boost::beast::error_code ec);
  void read_body();
  void on_body(boost::beast::error_code ec);
  void dispatch_post();
  // A refusal made before the body was read: the connection stays open only when no body is left.
  void refuse(HttpAnswer answer);
  void write(HttpAnswer answer, bool keep_alive);
  void on_written(boost::beast::error_code ec, bool keep_alive);
  // Counts the connection as the run's (none: a stranger's); false when the run already holds its
  // share of the slots, leaving the connection a stranger's.
  bool stand_as(const std::optional<std::string>& run_id);
  bool client_released() const;
  void check_client_later();
  void client_check_ended();
  void watch_for_disconnect();
  void on_watch(boost::beast::error_code ec, size_t bytes);
  void call_answered(HttpAnswer answer);
  // After an answer that ends the connection.
  void linger_close();
  void drain();
  void close();

  McpServer::Strand strand_;
  boost::beast::tcp_stream stream_;
  boost::asio::ip::tcp::endpoint server_end_, client_end_;
  std::optional<boost::asio::steady_timer> client_check_;  // while a half-closed client's call runs
  std::shared_ptr<McpServer> server_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  std::shared_ptr<void> in_flight_;  // the response (or "100 Continue") being written
  app::McpCaller caller_;

  std::shared_ptr<PendingToolCall> call_;   // the open tool call
  std::optional<HttpAnswer> answer_;         // an answer waiting for the disconnect watch to end
  bool dispatching_ = false;                 // inside handle_rpc on this strand
  bool watching_ = false;                    // a disconnect watch read is outstanding
  bool closed_ = false;
  std::optional<std::string> run_;           // the run whose slot this is; none: a stranger's
  bool input_ended_ = false;                 // the client sends nothing more
  size_t drained_ = 0;
};

}  // namespace mcp
