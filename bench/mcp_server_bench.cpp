// The MCP server should cost little beyond the HTTP exchange itself.
//
// BM_McpRequests/{method}/{clients}: "initialize" and "tools/list" sent over keep-alive connections,
// by one client after the other or by 8 clients at once, against a bare Beast loopback echo that
// answers every POST with a body of the same size, on an executor with as many threads, in the same
// run: blocks of requests alternate between the two servers (the order swapped every block). Goal:
// "ratio_p50" (server p50 / echo p50) at most 2.
// BM_McpListWithParkedCalls: "tools/list" from one client while 64 calls are parked on a wait that
// never fires, against "tools/list" with nothing parked, blocks alternating. Goal: "ratio_p99" at
// most 2.
//
// Both servers log nothing beyond what the MCP server itself writes (its "[MCP]" lines go to
// backend.log in a temporary log folder, and to standard error, sent to /dev/null here).
//
//   build/mcp_server_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "app/mcp_context.h"
#include "log/logging.h"
#include "mcp/jsonrpc.h"
#include "mcp/catalogue.h"
#include "mcp/server.h"
#include "mcp_bench_support.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace {

using mcp_bench::Client;
using mcp_bench::log_to_own_folder;
using mcp_bench::percentile;

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr unsigned kWorkerThreads = 4;

// A bare echo: every request on a connection is answered with the same body, on the connection's
// own strand, like the MCP server's connections.
class EchoServer {
 public:
  explicit EchoServer(std::string body) : body_(std::move(body)), acceptor_(io_, {net::ip::address_v4::loopback(), 0}) {
    accept();
    for (unsigned i = 0; i < kWorkerThreads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~EchoServer() {
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  struct Session : std::enable_shared_from_this<Session> {
    Session(tcp::socket socket, const std::string& body) : stream(std::move(socket)), body(body) {}
    void read() {
      request = {};
      http::async_read(stream, buffer, request, [self = shared_from_this()](beast::error_code ec, size_t) {
        if (ec) return;
        self->response = http::response<http::string_body>(http::status::ok, 11);
        self->response.set(http::field::content_type, "application/json");
        self->response.body() = self->body;
        self->response.keep_alive(true);
        self->response.prepare_payload();
        http::async_write(self->stream, self->response, [self](beast::error_code ec, size_t) {
          if (!ec) self->read();
        });
      });
    }
    beast::tcp_stream stream;
    const std::string& body;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::response<http::string_body> response;
  };
  void accept() {
    acceptor_.async_accept(net::make_strand(io_), [this](beast::error_code ec, tcp::socket socket) {
      if (!ec) std::make_shared<Session>(std::move(socket), body_)->read();
      accept();
    });
  }

  std::string body_;
  net::io_context io_;
  tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
};

struct Bed {
  Bed() : app(test_support::make_test_app(dir.path(), kWorkerThreads)) {
    log_to_own_folder(app);
    mcp::ToolTable tools;
    // A wait that never fires: the call stays open until its client goes.
    tools.add("wait_for_agents", [](std::shared_ptr<const mcp::ToolCall>, std::shared_ptr<mcp::PendingToolCall> pending) {
      pending->on_cancel([pending] {});
    });
    mcp::McpServerOptions options;
    options.tools = std::make_shared<mcp::ToolTable>(std::move(tools));
    server = mcp::start_mcp_server(app, {app.try_state<app::McpContext>(), mcp::ToolContext{}}, std::move(options));
    if (!server) throw std::runtime_error("the MCP server did not start");
    secret = app.try_state<app::McpContext>()->run_secrets().issue("run-bench", "node-bench", "ws-bench");
  }
  ~Bed() { server->stop(); }

  test_support::TempDir dir;
  app::AppHandle app;
  std::shared_ptr<mcp::McpServer> server;
  std::string secret;
};

// Each of `clients` threads sends `per_client` requests over its own connection; every latency.
std::vector<double> run_block(uint16_t port, const std::string& secret, const std::string& body, int clients, int per_client) {
  std::vector<double> latencies;
  std::mutex mutex;
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&] {
      Client client(port, secret);
      std::vector<double> own;
      for (int i = 0; i < per_client; ++i)
        own.push_back(std::chrono::duration<double, std::micro>(client.post(body)).count());
      std::lock_guard lock(mutex);
      latencies.insert(latencies.end(), own.begin(), own.end());
    });
  for (auto& t : threads) t.join();
  return latencies;
}

void BM_McpRequests(benchmark::State& state) {
  const bool list = state.range(0) == 1;
  const int clients = static_cast<int>(state.range(1));
  Bed bed;
  const std::string body = list ? R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"
                                : R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})";
  const std::string answer =
      mcp::write_response(list ? mcp::handle_tools_list(common::Json(1)) : mcp::handle_initialize(common::Json(1)));
  EchoServer echo(answer);
  std::vector<double> served, echoed;
  bool server_first = true;
  for (auto _ : state) {
    auto block = [&](bool mcp_side) {
      auto times = run_block(mcp_side ? bed.server->port() : echo.port(), bed.secret, body, clients, 200 / clients + 25);
      (mcp_side ? served : echoed).insert((mcp_side ? served : echoed).end(), times.begin(), times.end());
    };
    block(server_first);
    block(!server_first);
    server_first = !server_first;
  }
  state.counters["body_bytes"] = static_cast<double>(answer.size());
  state.counters["server_p50_us"] = percentile(served, 0.5);
  state.counters["echo_p50_us"] = percentile(echoed, 0.5);
  state.counters["server_p99_us"] = percentile(served, 0.99);
  state.counters["echo_p99_us"] = percentile(echoed, 0.99);
  state.counters["ratio_p50"] = percentile(served, 0.5) / percentile(echoed, 0.5);
}
BENCHMARK(BM_McpRequests)
    ->ArgNames({"tools_list", "clients"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 8})
    ->Args({1, 8})
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_McpListWithParkedCalls(benchmark::State& state) {
  Bed bed;
  const std::string list = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  const std::string wait = R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"wait_for_agents"}})";
  std::vector<double> parked_times, alone_times;
  bool parked_first = true;
  for (auto _ : state) {
    auto block = [&](bool with_parked) {
      std::vector<std::unique_ptr<Client>> parked;
      if (with_parked) {
        for (int i = 0; i < 64; ++i) {
          parked.push_back(std::make_unique<Client>(bed.server->port(), bed.secret));
          parked.back()->send_only(wait);
        }
        // Every call has reached its tool before the timing starts.
        while (bed.server->open_connections() < 64) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      auto times = run_block(bed.server->port(), bed.secret, list, 1, 300);
      (with_parked ? parked_times : alone_times).insert((with_parked ? parked_times : alone_times).end(), times.begin(), times.end());
      parked.clear();
      while (bed.server->open_connections() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    block(parked_first);
    block(!parked_first);
    parked_first = !parked_first;
  }
  state.counters["parked_p50_us"] = percentile(parked_times, 0.5);
  state.counters["alone_p50_us"] = percentile(alone_times, 0.5);
  state.counters["parked_p99_us"] = percentile(parked_times, 0.99);
  state.counters["alone_p99_us"] = percentile(alone_times, 0.99);
  state.counters["ratio_p99"] = percentile(parked_times, 0.99) / percentile(alone_times, 0.99);
}
BENCHMARK(BM_McpListWithParkedCalls)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
