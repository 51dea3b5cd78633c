/*
 * Runs the listener's life: start_mcp_server claims the context, settles and binds the address,
 * publishes the URL and posts the first accept. accept_next then re-arms itself from its own
 * completion handler, giving the accepted socket its own strand and asking slots_ whether it may
 * stay. Connections report back through connection_standing and connection_ended, while stop
 * closes the acceptor, shuts the open connections down and waits on changed_. The acceptor is
 * worked on strand_ once accepting has begun; mutex_ guards slots_ and accepting_, which are
 * touched from several threads.
 */
#include "mcp/server.h"

#include <boost/asio/post.hpp>
#include <chrono>
#include <vector>

#include "app/async_runtime.h"
#include "app/mcp_context.h"
#include "log/logging.h"
#include "mcp/connection.h"
#include "mcp/server_config.h"
#include "mcp/tool_families.h"

namespace mcp {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// How long a stop waits for open connections to close.
constexpr std::chrono::seconds kStopWait{5};

}  // namespace

McpServerOptions configured_server_options() {
  McpServerOptions options;
  options.bind_text = configured_mcp_bind_addr();
  options.port_text = configured_mcp_port_string();
  auto tools = std::make_shared<ToolTable>(build_tool_table());
  // A registration failure is only logged: the table is still handed to the server as it stands.
  if (Status registered = tools->registration_status(); !registered)
    logging::backend_log("[MCP] Tool registration failed: " + registered.error());
  options.tools = std::move(tools);
  return options;
}

// The stranger limit is the total less the reserve, 256 - 32 = 224 by default. The comparison
// comes first because size_t would wrap: with 16 connections and a reserve of 32 the limit is 1,
// not a huge number.
McpServer::McpServer(const app::AppHandle& app, std::shared_ptr<app::McpContext> mcp, McpState state,
                     const McpServerOptions& options)
    : app_(app),
      mcp_(std::move(mcp)),
      io_(app.runtime().io()),
      strand_(net::make_strand(io_)),
      acceptor_(strand_),
      state_(std::move(state)),
      head_deadline_(options.head_deadline),
      slots_(net_limits::SlotRules{options.max_connections,
                                   options.max_connections > options.reserved_for_runs
                                       ? options.max_connections - options.reserved_for_runs
                                       : 1,
                                   options.per_run_share}) {}

McpServer::~McpServer() = default;

size_t McpServer::open_connections() const {
  std::lock_guard lock(mutex_);
  return slots_.held();
}

// Once the application is gone no secret resolves, so a late request is treated as carrying no
// live run.
std::optional<app::McpCaller> McpServer::resolve(std::string_view secret) const {
  if (!app_.lock()) return std::nullopt;
  return mcp_->run_secrets().resolve(secret);
}

void McpServer::accept_next() {
  {
    std::lock_guard lock(mutex_);
    // Clearing accepting_ and notifying under the lock lets the wait in stop see that no accept is
    // outstanding.
    if (stopping_) {
      accepting_ = false;
      changed_.notify_all();
      return;
    }
    accepting_ = true;
  }
  // Each connection gets a strand of its own: its handlers never overlap, and other connections
  // go on beside it.
  auto connection_strand = net::make_strand(io_);
  acceptor_.async_accept(connection_strand, [self = shared_from_this(), connection_strand](
                                                boost::system::error_code ec, tcp::socket socket) mutable {
    // Closing the acceptor completes the pending accept with operation_aborted. stopping_ is
    // tested too, because an accept may have succeeded just before the close; its socket is then
    // dropped and the loop ends here.
    if (ec == net::error::operation_aborted || self->stopping_) {
      std::lock_guard lock(self->mutex_);
      self->accepting_ = false;
      self->changed_.notify_all();
      return;
    }
    if (!ec) {
      auto connection = std::make_shared<McpConnection>(std::move(socket), connection_strand, self);
      net_limits::ConnectionSlots::Admission admission;
      {
        std::lock_guard lock(self->mutex_);
        // Only the bookkeeping happens under the lock. Starting or shutting a connection down
        // waits until it is released, since connection_ended takes the same non-recursive mutex.
        admission = self->slots_.admit(connection.get(), connection);
      }
      // let_go is the connection that loses its slot to the newcomer; slots_ hands it back as a
      // void pointer, hence the cast.
      if (admission.let_go) std::static_pointer_cast<McpConnection>(admission.let_go)->shut_down();
      // Every slot is a run's: the newcomer is closed at once.
      if (admission.admitted) connection->start();
      else connection->shut_down();
    } else {
      // A failed accept (out of descriptors, a connection reset before it was taken) ends only
      // that connection.
      logging::backend_log("[MCP] Accept failed: " + ec.message());
    }
    // Re-arming comes last, after success and failure alike, so one accept is outstanding at a
    // time.
    self->accept_next();
  });
}

bool McpServer::connection_standing(McpConnection* connection, const std::optional<std::string>& run_id) {
  std::lock_guard lock(mutex_);
  return slots_.identify(connection, run_id);
}

void McpServer::connection_ended(McpConnection* connection) {
  std::lock_guard lock(mutex_);
  slots_.release(connection);
  // Wakes a stop that is waiting for the slots to empty.
  changed_.notify_all();
}

void McpServer::stop() {
  // The exchange lets a single caller through; a later call returns at once, even while the first
  // is still waiting.
  if (stopping_.exchange(true)) return;
  // The close is posted to strand_ because accept_next uses the acceptor there, and an acceptor
  // must not be used from two threads at once.
  net::post(strand_, [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->acceptor_.close(ignored);
  });
  std::vector<std::shared_ptr<void>> open;
  {
    std::lock_guard lock(mutex_);
    // A copy is taken so that shut_down can run without mutex_ held; the shared pointers keep the
    // connections alive meanwhile.
    open = slots_.open();
  }
  for (auto& connection : open) std::static_pointer_cast<McpConnection>(connection)->shut_down();
  // Drops these references before the wait, so that this function does not itself keep connections
  // alive during it.
  open.clear();
  auto live = app_.lock();
  // Blocking a runtime thread here could hold up the very handlers that end the connections, so
  // such a caller skips the wait.
  if (live && !live->runtime().on_runtime_thread()) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, kStopWait, [&] { return slots_.empty() && !accepting_; }))
      logging::backend_log("[MCP] Stopped with " + std::to_string(slots_.open().size()) + " connections still closing");
  }
  if (live) mcp_->server_ended();
  logging::backend_log("[MCP] Server stopped");
}

std::shared_ptr<McpServer> start_mcp_server(const app::AppHandle& app, McpServerDeps deps, McpServerOptions options) {
  const std::shared_ptr<app::McpContext> context = deps.mcp;
  if (!context) {
    logging::backend_log("[MCP] No MCP context is managed; the server is not started");
    return nullptr;
  }
  // From here on, a failed exit calls server_ended() to pair with this claim; a new early return
  // must do the same.
  if (!context->begin_server_start()) return nullptr;

  std::string bind_text = options.bind_text;
  // Missing or unparsable port text gives 0, which asks the system for a free port: "70000" is
  // above 65535 and so becomes 0.
  const uint16_t requested_port = options.port_text ? parse_port_text(*options.port_text).value_or(0) : 0;
  auto address = parse_socket_address(bind_text, requested_port);
  if (!address) {
    logging::backend_log("[MCP] Invalid MCP bind address " + bind_text + ":" + std::to_string(requested_port) + ": " +
             address.error());
    context->server_ended();
    return nullptr;
  }
  // The endpoint speaks for the user's runs: it never listens beyond this machine.
  if (!is_loopback_bind(address->address())) {
    logging::backend_log("[MCP] Refusing non-loopback MCP bind address " + bind_text);
    // Text and address are replaced together, because the published URL is built from the text;
    // the requested port is kept.
    bind_text = "127.0.0.1";
    address = tcp::endpoint(net::ip::address_v4::loopback(), requested_port);
  }

  auto tools = options.tools ? options.tools : std::make_shared<const ToolTable>();
  // The constructor is private, so make_shared cannot reach it. Shared ownership is required,
  // since accept_next and stop call shared_from_this().
  std::shared_ptr<McpServer> server(
      new McpServer(app, context, McpState{app::WeakAppHandle(app), std::move(tools), std::move(deps.tools)}, options));
  boost::system::error_code ec;
  // Each step runs only if the one before it succeeded, so ec still holds the first error when it
  // is logged.
  server->acceptor_.open(address->protocol(), ec);
  if (!ec) server->acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) server->acceptor_.bind(*address, ec);
  if (!ec) server->acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    std::string shown = address->address().is_v6() ? "[" + address->address().to_string() + "]" : address->address().to_string();
    logging::backend_log("[MCP] Failed to bind MCP server on " + shown + ":" + std::to_string(address->port()) + ": " +
             ec.message());
    context->server_ended();
    return nullptr;
  }
  // With a requested port of 0 only the bound socket knows the real number, and the URL needs that
  // one.
  server->port_ = server->acceptor_.local_endpoint(ec).port();
  if (ec) server->port_ = requested_port;
  server->bind_text_ = bind_text;
  server->url_ = "http://" + bind_text + ":" + std::to_string(server->port_) + "/mcp";
  logging::backend_log("[MCP] Starting MCP server on http://" + bind_text + ":" + std::to_string(server->port_));
  context->set_server_url(server->url_);

  std::weak_ptr<McpServer> weak = server;
  // The weak pointer keeps the registered stop from holding the server alive; if it has already
  // gone, the stop does nothing.
  app::AppHandle(app).add_service_stop([weak] {
    if (auto running = weak.lock()) running->stop();
  });
  // Posted only after port_, bind_text_ and url_ are set, so handlers can read them without a
  // lock.
  net::post(server->strand_, [server] { server->accept_next(); });
  return server;
}

void start_mcp_server(const app::AppHandle& app, McpServerDeps deps) {
  (void)start_mcp_server(app, std::move(deps), configured_server_options());
}

}  // namespace mcp
