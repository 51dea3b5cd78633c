// The MCP server tests' world: an application with its MCP context and a server on a free loopback
// port, run secrets issued for made-up runs, and HTTP requests made with the curl program (headers
// and body kept apart) or, where a request must be malformed on purpose, written byte for byte on
// a socket of the test's own.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "agents/agent_state.h"
#include "app/mcp_context.h"
#include "common/json.h"
#include "log/logging.h"
#include "mcp/server.h"
#include "mcp/tool_table.h"
#include "support/eventually.h"
#include "support/log_fixture.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace mcp_test {

namespace fs = std::filesystem;
using common::Json;

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case; the last of a repeated name
  std::string body;
  std::string error;  // curl's own complaint, when it failed
};

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// curl against url with the given options; body, when given, is sent from standard input.
inline HttpReply curl(const std::vector<std::string>& options, const std::string& url,
                      const std::optional<std::string>& body = std::nullopt) {
  test_support::TempDir out;
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", std::to_string(test_support::kPatience.count()),
                                   "-D", (out / "headers").string(),
                                   "-o", (out / "body").string(), "-w", "%{http_code}"};
  argv.insert(argv.end(), options.begin(), options.end());
  if (body) argv.insert(argv.end(), {"--data-binary", "@-"});
  argv.push_back(url);
  auto ran = test_support::run_command(argv, body.value_or(""));
  HttpReply reply;
  reply.error = ran.err;
  reply.status = std::atoi(ran.out.c_str());
  reply.body = read_file(out / "body");
  std::istringstream lines(read_file(out / "headers"));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("HTTP/")) {
      reply.headers.clear();  // an interim "100 Continue" comes first
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    reply.headers[name] = value;
  }
  return reply;
}

// Writes bytes on a fresh connection to 127.0.0.1:port and reads until the server closes it (or
// until timeout); what was read.
inline std::string raw_exchange(uint16_t port, const std::string& bytes,
                                std::chrono::seconds timeout = test_support::kPatience) {
  namespace net = boost::asio;
  net::io_context io;
  net::ip::tcp::socket socket(io);
  socket.connect({net::ip::address_v4::loopback(), port});
  boost::system::error_code ec;
  net::write(socket, net::buffer(bytes), ec);
  std::string received;
  timeval tv{static_cast<time_t>(timeout.count()), 0};
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[8192];
  for (;;) {
    size_t n = socket.read_some(net::buffer(buf), ec);
    received.append(buf, n);
    if (ec) break;
  }
  return received;
}

// The status code of a raw answer ("HTTP/1.1 403 Forbidden" gives 403); 0 for none.
inline int raw_status(const std::string& answer) {
  if (!answer.starts_with("HTTP/1.1 ")) return 0;
  return std::atoi(answer.c_str() + 9);
}

class McpServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)log_test::fresh_log_dir();
    ASSERT_TRUE(logging::init_logging(app.log_context()));
    tools_context.registry = app.try_state<agents::AgentState>();
  }
  void TearDown() override {
    if (server) server->stop();
  }

  // Starts the server with the tools given (none: every routed tool is "not available yet").
  void start(mcp::ToolTable tools = {}) {
    mcp::McpServerOptions options;
    options.tools = std::make_shared<mcp::ToolTable>(std::move(tools));
    server = mcp::start_mcp_server(app, deps(), std::move(options));
    ASSERT_TRUE(server) << backend_log();
  }

  std::shared_ptr<app::McpContext> context() const { return app.try_state<app::McpContext>(); }
  // What the server is handed: the application's MCP context and the tools' context.
  mcp::McpServerDeps deps() const { return {context(), tools_context}; }
  std::string issue(const std::string& run, const std::string& node, std::optional<std::string> workspace = "ws-1") {
    return context()->run_secrets().issue(run, node, workspace);
  }
  std::string url() const { return server->url(); }

  // A JSON POST with the secret as bearer (none: no Authorization header).
  HttpReply post(const std::string& body, const std::optional<std::string>& secret, std::vector<std::string> options = {},
                 const std::string& query = "") {
    options.insert(options.end(), {"-H", "Content-Type: application/json"});
    if (secret) options.insert(options.end(), {"-H", "Authorization: Bearer " + *secret});
    return curl(options, url() + query, body);
  }
  // POST with the test's own run secret.
  HttpReply rpc(const std::string& body) { return post(body, own_secret()); }
  Json rpc_json(const std::string& body) {
    HttpReply reply = rpc(body);
    EXPECT_EQ(reply.status, 200) << reply.body << reply.error;
    return common::parse_json(reply.body).value_or(Json());
  }
  const std::string& own_secret() {
    if (secret_.empty()) secret_ = issue("run-1", "node-1");
    return secret_;
  }

  std::string backend_log() { return log_test::read_file(log_test::process_log_dir() / "backend.log"); }

  test_support::TempDir dir;
  app::AppHandle app = test_support::make_test_app(dir / "app", 2);
  std::shared_ptr<mcp::McpServer> server;
  mcp::ToolContext tools_context;  // what the tools use (the graph fixture's store, ...)
  std::string secret_;
};

}  // namespace mcp_test
