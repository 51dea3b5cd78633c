// The MCP server: one listener on the loopback interface, on the application's executor (Boost.Beast
// over the runtime's io_context), serving the route "/mcp" to running agents.
//
// Start (once per application; a second start while one runs does nothing):
//   the bind text (QUILLBAY_MCP_BIND, else 127.0.0.1) and the port text (QUILLBAY_MCP_PORT, else
//   MCP_PORT; none or unparsable: 0, a free port) form the address; a bind text outside
//   127.0.0.0/8 and [::1] is refused ("[MCP] Refusing non-loopback MCP bind address {}") and
//   127.0.0.1 is bound instead; an invalid address logs "[MCP] Invalid MCP bind address {}:{}: {}";
//   a failed bind logs "[MCP] Failed to bind MCP server on {}: {}". Neither stops the set-up.
//   The bind happens before start returns; it logs "[MCP] Starting MCP server on http://{bind}:{port}"
//   and publishes "http://{bind}:{port}/mcp" with the bound port as the address agents get.
//
// Serving: every connection is served on a strand of its own, so a slow call never holds up
// another; a call that waits holds no thread. Requests are limited: header fields 32 KiB in all
// (431), bodies 2 MiB counted while they are read (413), 60 s to read a body or write an answer.
// A request head must be complete within the head deadline (5 s) unless the connection's last
// request carried a live run's secret: such a connection may then wait 120 s for its next request.
//
// Connection slots (net/connection_slots.h): 256 connections at once. A connection counts as a
// run's once a request head on it carries a live run's secret (until a later head on it carries
// none); every other connection (one that has sent nothing yet included) is a stranger's, and
// strangers hold at most 256 - 32 slots, so the last 32 stay for runs' calls. One run holds at most
// half the slots, 128 (an orchestrating run may keep many waits open at once): a head with the secret of a run that holds them all on other connections is answered
// 429 "Too many open connections for this run" and its connection is closed.
// A connection that arrives when the strangers' share (or every slot) is taken closes the oldest
// stranger's connection to take its place; only when every slot is a run's is it closed at once.
// So no process on the machine can keep an agent from its tools by holding connections open (an
// agent's new connection sends its head at once and is then a run's), and no run can keep another
// from its tools by holding its own connections open.

// A client that sends a whole request and then ends its sending side (a half-close) is still
// answered: end of input after a complete request is not a disconnect. A client that closes its
// socket, or whose connection is reset, has gone away, and its open call is cancelled.
//
// Stop (registered as a service stop of the application, so shutdown runs it before the store
// closes): no new connection is taken, open calls are cancelled, connections are closed and
// waited for (a few seconds at most, never on the runtime's own threads), and the address is
// withdrawn.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "app/app_handle.h"
#include "mcp/rpc_endpoint.h"
#include "mcp/tool_context.h"
#include "mcp/tool_table.h"
#include "net/connection_slots.h"

namespace app {
class McpContext;
}

namespace mcp {

class McpConnection;

struct McpServerOptions {
  std::string bind_text = "127.0.0.1";
  std::optional<std::string> port_text;
  std::shared_ptr<const ToolTable> tools;  // null: no tool is available yet
  size_t max_connections = 256;
  // Slots strangers never take (see the file comment); at least one slot is always open to them,
  // since every connection is a stranger's until its first request head has been read.
  size_t reserved_for_runs = 32;
  size_t per_run_share = 128;  // slots one run holds at most
  std::chrono::milliseconds head_deadline{5000};
};

// What the server uses of the application beside its runtime, handed over by the set-up: the MCP
// context it publishes its address in and resolves callers' secrets through, and what its tools use.
struct McpServerDeps {
  std::shared_ptr<app::McpContext> mcp;  // null: the server is not started (logged)
  ToolContext tools;
};

// The options of the environment with every registered tool family.
McpServerOptions configured_server_options();

class McpServer : public std::enable_shared_from_this<McpServer> {
 public:
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

  ~McpServer();
  uint16_t port() const { return port_; }
  // The host of the address agents get ("127.0.0.1" unless another loopback address is bound).
  const std::string& bind_text() const { return bind_text_; }
  // "http://{bind}:{port}/mcp"
  const std::string& url() const { return url_; }
  size_t open_connections() const;
  // Idempotent; see the file comment.
  void stop();

 private:
  friend class McpConnection;
  friend std::shared_ptr<McpServer> start_mcp_server(const app::AppHandle&, McpServerDeps, McpServerOptions);

  McpServer(const app::AppHandle& app, std::shared_ptr<app::McpContext> mcp, McpState state,
            const McpServerOptions& options);
  void accept_next();
  // A request head was read: the run whose live secret it carried, or none. False when that run
  // already holds its share of the slots (the connection then stays a stranger's).
  bool connection_standing(McpConnection* connection, const std::optional<std::string>& run_id);
  void connection_ended(McpConnection* connection);
  std::chrono::milliseconds head_deadline() const { return head_deadline_; }
  const McpState& state() const { return state_; }
  std::optional<app::McpCaller> resolve(std::string_view secret) const;

  app::WeakAppHandle app_;
  std::shared_ptr<app::McpContext> mcp_;
  boost::asio::io_context& io_;
  Strand strand_;
  boost::asio::ip::tcp::acceptor acceptor_;
  McpState state_;
  std::chrono::milliseconds head_deadline_;
  uint16_t port_ = 0;
  std::string bind_text_;
  std::string url_;
  std::atomic<bool> stopping_{false};

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  net_limits::ConnectionSlots slots_;
  bool accepting_ = false;  // an accept is outstanding
};

// The set-up step: starts the server with configured_server_options(); failures are logged.
void start_mcp_server(const app::AppHandle& app, McpServerDeps deps);
// Starts a server with the given options and registers its stop with the application; null when it
// did not start (logged), or when one already runs for the application's MCP context.
std::shared_ptr<McpServer> start_mcp_server(const app::AppHandle& app, McpServerDeps deps, McpServerOptions options);

}  // namespace mcp
