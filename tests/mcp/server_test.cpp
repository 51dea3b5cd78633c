// The MCP endpoint over real loopback HTTP: its start and address, the JSON-RPC envelope, the
// catalogue, the refusals at the HTTP level, calls that wait, the stop, and its log lines.
#include "mcp/server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>

#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>

#include "mcp/catalogue.h"
#include "commands/page_commands.h"
#include "ipc/command_registry.h"
#include "mcp/mcp_fixture.h"
#include "mcp/server_config.h"
#include "mcp/tool_args.h"
#include "support/eventually.h"

namespace {

using namespace mcp_test;
using test_support::eventually;
namespace net = boost::asio;

// Starts the MCP server inside the test process and talks to it over loopback, partly with curl
// and partly with hand-written HTTP on raw sockets. Most tests take one path: bind the server with
// a tool table, send a request with a run's secret as bearer, then compare status, body or log
// with expected text. EchoTools ends calls at once in several ways, while ParkingTools keeps them
// open so that a test decides when they end. Handlers run outside the test's thread, so both share
// their state through atomics or a mutex. The configuration rules, argument readers and text
// helpers are checked without a server.
const std::string kInitializeResult =
    R"("result":{"capabilities":{"tools":{"listChanged":false}},"protocolVersion":"2024-11-05","serverInfo":{"name":"Quillbay MCP","version":"0.1.0"}}})";

// A port nothing listens on right now (taken from the system, then released).
uint16_t released_port() {
  // Binding to port 0 lets the system choose a free port. The probe closes when the function
  // returns, so the server under test can bind the same number.
  net::io_context io;
  net::ip::tcp::acceptor probe(io, {net::ip::address_v4::loopback(), 0});
  return probe.local_endpoint().port();
}

// ---- Start and address ------------------------------------------------------------------------

using McpServerStart = McpServerFixture;

TEST_F(McpServerStart, BindsAFreePortAtOnceAndPublishesItsAddressOnce) {
  start();
  const uint16_t port = server->port();
  ASSERT_NE(port, 0);
  EXPECT_EQ(url(), "http://127.0.0.1:" + std::to_string(port) + "/mcp");
  EXPECT_EQ(app::mcp_server_url(app), url());
  EXPECT_NE(backend_log().find("[MCP] Starting MCP server on http://127.0.0.1:" + std::to_string(port) + "\n"),
            std::string::npos);

  // A second start while it runs does nothing and says nothing.
  const size_t log_size = backend_log().size();
  EXPECT_EQ(mcp::start_mcp_server(app, deps(), mcp::McpServerOptions{}), nullptr);
  EXPECT_EQ(app::mcp_server_url(app), url());
  // An unchanged log size shows that the refused second start wrote no line at all, not even a
  // warning.
  EXPECT_EQ(backend_log().size(), log_size);

  // Stopping withdraws the published address and frees the application's server slot; without the
  // latter the start() below would get null, as the second start above did.
  server->stop();
  EXPECT_EQ(app::mcp_server_url(app), "");
  start();
  EXPECT_NE(app::mcp_server_url(app), "");
}

struct BindCase {
  std::string name;
  std::string bind_text;
  std::optional<std::string> port_text;  // "{free}" stands for a released port
  bool serves;
  std::string url_host;      // when it serves
  std::string log_fragment;  // a line the start writes ("{port}" for the requested port)
};
// googletest finds this overload by argument-dependent lookup and prints the case name instead of
// the struct's raw bytes.
void PrintTo(const BindCase& c, std::ostream* os) { *os << c.name; }

class McpServerBind : public McpServerFixture, public ::testing::WithParamInterface<BindCase> {};

// Each row ends in one of two ways: no server and an empty address, or a server that answers a
// request at the address it published. The log line is checked in both.
TEST_P(McpServerBind, BindTextAndPortTextDecideTheAddress) {
  const BindCase& c = GetParam();
  const uint16_t free = released_port();
  mcp::McpServerOptions options;
  options.bind_text = c.bind_text;
  // A "{free}" row turns into text such as "+40123", so it also shows that a leading plus sign is
  // accepted. A row without port text leaves the option unset.
  if (c.port_text) options.port_text = *c.port_text == "{free}" ? "+" + std::to_string(free) : *c.port_text;
  server = mcp::start_mcp_server(app, deps(), std::move(options));
  std::string fragment = c.log_fragment;
  // The 6 is the length of "{port}". The log must show the number without the plus sign that the
  // option carried.
  if (auto at = fragment.find("{port}"); at != std::string::npos) fragment.replace(at, 6, std::to_string(free));
  EXPECT_NE(backend_log().find(fragment), std::string::npos) << backend_log();
  if (!c.serves) {
    EXPECT_EQ(server, nullptr);
    EXPECT_EQ(app::mcp_server_url(app), "");
    return;
  }
  ASSERT_NE(server, nullptr) << backend_log();
  // Just the row that asked for a free port can know the number in advance; the other serving rows
  // get one from the system, so for them the check is that it is not zero.
  if (c.port_text == "{free}") {
    EXPECT_EQ(server->port(), free);
  }
  EXPECT_NE(server->port(), 0);
  EXPECT_EQ(app::mcp_server_url(app), "http://" + c.url_host + ":" + std::to_string(server->port()) + "/mcp");
  // A published address alone proves little; this request shows that the server really answers
  // there.
  HttpReply reply = post(R"({"id":1,"method":"initialize"})", own_secret());
  EXPECT_EQ(reply.status, 200) << reply.error << reply.body;
}

// The rows show three rules. A port text that is 0, out of range or not a number leads to a port
// chosen by the system, not to a failed start. A valid address outside loopback is logged and
// replaced by 127.0.0.1. A bind text that does not parse as an address gives no server: "::1"
// fails because the port is appended to it as "::1:0", and "localhost" fails because names are not
// resolved.
INSTANTIATE_TEST_SUITE_P(
    Cases, McpServerBind,
    ::testing::Values(
        BindCase{"no_port", "127.0.0.1", std::nullopt, true, "127.0.0.1", "[MCP] Starting MCP server on http://127.0.0.1:"},
        BindCase{"port_zero", "127.0.0.1", "0", true, "127.0.0.1", "[MCP] Starting MCP server"},
        BindCase{"port_above_range", "127.0.0.1", "70000", true, "127.0.0.1", "[MCP] Starting MCP server"},
        BindCase{"port_negative", "127.0.0.1", "-1", true, "127.0.0.1", "[MCP] Starting MCP server"},
        BindCase{"port_letters", "127.0.0.1", "abc", true, "127.0.0.1", "[MCP] Starting MCP server"},
        BindCase{"port_with_plus", "127.0.0.1", "{free}", true, "127.0.0.1",
                 "[MCP] Starting MCP server on http://127.0.0.1:{port}\n"},
        BindCase{"other_loopback_address", "127.0.0.2", std::nullopt, true, "127.0.0.2",
                 "[MCP] Starting MCP server on http://127.0.0.2:"},
        BindCase{"every_interface_refused", "0.0.0.0", std::nullopt, true, "127.0.0.1",
                 "[MCP] Refusing non-loopback MCP bind address 0.0.0.0\n"},
        BindCase{"lan_address_refused", "192.168.1.10", std::nullopt, true, "127.0.0.1",
                 "[MCP] Refusing non-loopback MCP bind address 192.168.1.10\n"},
        BindCase{"v6_without_brackets", "::1", std::nullopt, false, "", "[MCP] Invalid MCP bind address ::1:0: "},
        BindCase{"not_an_address", "localhost", "80", false, "", "[MCP] Invalid MCP bind address localhost:80: "}),
    [](const auto& info) { return info.param.name; });

TEST_F(McpServerStart, ATakenPortIsLoggedAndNoAddressIsGivenOut) {
  net::io_context io;
  // This acceptor listens until the end of the test, so the port stays taken through both starts.
  net::ip::tcp::acceptor taken(io, {net::ip::address_v4::loopback(), 0});
  const std::string port = std::to_string(taken.local_endpoint().port());
  mcp::McpServerOptions options;
  options.port_text = port;
  EXPECT_EQ(mcp::start_mcp_server(app, deps(), std::move(options)), nullptr);
  EXPECT_NE(backend_log().find("[MCP] Failed to bind MCP server on 127.0.0.1:" + port + ": "), std::string::npos);
  // The address follows what is bound, never a port that failed.
  EXPECT_EQ(app::mcp_server_url(app), "");
  // The slot is free again: a later start binds.
  start();
}

TEST_F(McpServerStart, TheBracketedV6LoopbackServesWhereTheMachineHasIt) {
  mcp::McpServerOptions options;
  options.bind_text = "[::1]";
  server = mcp::start_mcp_server(app, deps(), std::move(options));
  // A null server here is read as a machine without IPv6 loopback, so the test is skipped with the
  // log as its reason.
  if (!server) GTEST_SKIP() << "no IPv6 loopback here: " << backend_log();
  EXPECT_EQ(url(), "http://[::1]:" + std::to_string(server->port()) + "/mcp");
  HttpReply reply = post(R"({"id":1,"method":"initialize"})", own_secret());
  EXPECT_EQ(reply.status, 200) << reply.error;
}

TEST(McpServerConfig, EnvironmentAndPortRules) {
  struct Env {
    const char* name;
    std::optional<std::string> value;
  };
  // A value sets the variable and nullopt removes it. The environment belongs to the whole
  // process, so the test clears the three names before its first check and again at its end.
  auto set = [](const Env& e) { e.value ? ::setenv(e.name, e.value->c_str(), 1) : ::unsetenv(e.name); };
  set({"QUILLBAY_MCP_BIND", std::nullopt});
  set({"QUILLBAY_MCP_PORT", std::nullopt});
  set({"MCP_PORT", std::nullopt});
  EXPECT_EQ(mcp::configured_mcp_bind_addr(), "127.0.0.1");
  EXPECT_EQ(mcp::configured_mcp_port_string(), std::nullopt);
  set({"MCP_PORT", "7000"});
  // MCP_PORT is the fallback: it counts while QUILLBAY_MCP_PORT is unset and loses to it below,
  // where both are set.
  EXPECT_EQ(mcp::configured_mcp_port_string(), "7000");
  set({"QUILLBAY_MCP_PORT", " 7001"});
  EXPECT_EQ(mcp::configured_mcp_port_string(), " 7001");  // not trimmed
  set({"QUILLBAY_MCP_BIND", "0.0.0.0"});
  // The reader returns a non-loopback address as it stands; refusing it is left to the server's
  // start.
  EXPECT_EQ(mcp::configured_mcp_bind_addr(), "0.0.0.0");

  // The bounds are those of a 16-bit port: 65535 parses and 65536 does not. Leading zeros and a
  // single plus are accepted, while blanks, a minus sign, a second plus and an empty text give
  // nullopt. The last row is too long even for 64 bits and must not wrap into a valid port.
  const std::vector<std::pair<std::string, std::optional<uint16_t>>> ports = {
      {"0", 0},        {"8080", 8080}, {"+8080", 8080},         {"65535", 65535}, {"0008080", 8080},
      {"65536", {}},   {"70000", {}},  {"-1", {}},              {"abc", {}},      {"", {}},
      {"+", {}},       {"++1", {}},    {" 80", {}},             {"80 ", {}},      {"99999999999999999999", {}}};
  for (const auto& [text, port] : ports) EXPECT_EQ(mcp::parse_port_text(text), port) << "'" << text << "'";
  for (const char* name : {"QUILLBAY_MCP_BIND", "QUILLBAY_MCP_PORT", "MCP_PORT"}) ::unsetenv(name);
}

// ---- The page's commands ----------------------------------------------------------------------

TEST_F(McpServerStart, ThePagesCommandsSetTheContextAndReadTheBoundAddress) {
  command_registry::CommandTable table;
  page_commands::register_mcp_commands(table);
  ASSERT_TRUE(table.registration_status());
  // Goes through the command table with a JSON payload, so the registered names, the decoding of
  // arguments and the error texts are tested along with the effect.
  auto invoke = [&](std::string_view name, Json args) {
    return command_registry::invoke_and_wait(table, app, name, command_registry::Payload::from_json(std::move(args)));
  };
  // Before the server starts, the command succeeds with an empty string; it does not report an
  // error.
  EXPECT_EQ(invoke("get_mcp_server_url", Json::object()).value(), "");
  start();
  EXPECT_EQ(invoke("get_mcp_server_url", Json::object()).value(), "http://127.0.0.1:" + std::to_string(server->port()) + "/mcp");

  // Values are kept as passed; blank ones clear.
  EXPECT_EQ(invoke("set_mcp_auth_token", Json{{"token", " abc "}}).value(), nullptr);
  EXPECT_EQ(app::current_mcp_auth_token(app), " abc ");
  EXPECT_TRUE(invoke("set_mcp_auth_token", Json{{"token", " \t "}}));
  EXPECT_EQ(app::current_mcp_auth_token(app), "");
  EXPECT_TRUE(invoke("set_mcp_workspace_id", Json{{"workspaceId", "ws-page"}}));
  EXPECT_EQ(context()->current_workspace_id().value(), "ws-page");
  // A run start sets both: without a workspace it clears the page's.
  ASSERT_TRUE(app::set_mcp_current_context(app, "run-token", std::nullopt));
  EXPECT_EQ(context()->current_workspace_id().value(), std::nullopt);
  EXPECT_EQ(app::current_mcp_auth_token(app), "run-token");

  // A missing key and a value of the wrong type give different messages, and both name the
  // argument and the command.
  EXPECT_EQ(invoke("set_mcp_auth_token", Json::object()).error(),
            "invalid args `token` for command `set_mcp_auth_token`: command set_mcp_auth_token missing required key token");
  EXPECT_EQ(invoke("set_mcp_workspace_id", Json{{"workspaceId", 5}}).error(),
            "invalid args `workspaceId` for command `set_mcp_workspace_id`: invalid type: integer `5`, expected a string");
}

// ---- The envelope -----------------------------------------------------------------------------

// show_output answers with what it saw; every run of it is counted.
struct EchoTools {
  // Atomic because the handler runs on one of the server's threads while the test reads the count.
  std::atomic<int> runs{0};
  // Gives five tools, one for each way a call can end here: a result with metadata, an error
  // returned by the tool, an ordinary exception, and running out of memory in a blocking and in a
  // non-blocking handler. graph_query gets no handler, which the routed_but_not_built case relies
  // on.
  mcp::ToolTable table() {
    mcp::ToolTable tools;
    tools.add_blocking("show_output", [this](const mcp::ToolCall& call) -> mcp::ToolOutcome {
      ++runs;
      // call.name is the name the client used, so a call through the alias answers
      // "register_artifact for node-1". The call id comes back as text: the number 12 becomes
      // "12".
      return mcp::tool_text_result(call.name + " for " + call.caller.node_id,
                                   Json{{"arguments", call.arguments_or_empty()}, {"callId", call.call_id}});
    });
    tools.add_blocking("graph_locate", [](const mcp::ToolCall&) -> mcp::ToolOutcome {
      return std::unexpected(mcp::PendingError{-32006, "Node x does not exist."});
    });
    // Throws without having finished the pending call, so the server itself has to turn the
    // exception into the answer.
    tools.add("graph_diff", [](std::shared_ptr<const mcp::ToolCall>, std::shared_ptr<mcp::PendingToolCall>) {
      throw std::runtime_error("boom");
    });
    tools.add_blocking("graph_blame", [](const mcp::ToolCall&) -> mcp::ToolOutcome { throw std::bad_alloc(); });
    tools.add("read_thread", [](std::shared_ptr<const mcp::ToolCall>, std::shared_ptr<mcp::PendingToolCall>) {
      throw std::bad_alloc();
    });
    return tools;
  }
};

// The answer is compared byte for byte, so the order of keys and the absence of blanks are part of
// what a row expects.
struct EnvelopeCase {
  std::string name;
  std::string body;
  int status;
  std::string answer;  // the exact body
};
void PrintTo(const EnvelopeCase& c, std::ostream* os) { *os << c.name; }

class McpServerEnvelope : public McpServerFixture, public ::testing::WithParamInterface<EnvelopeCase> {
 protected:
  EchoTools echo;
};

TEST_P(McpServerEnvelope, AnswersExactly) {
  start(echo.table());
  const EnvelopeCase& c = GetParam();
  HttpReply reply = rpc(c.body);
  EXPECT_EQ(reply.status, c.status) << reply.error;
  EXPECT_EQ(reply.body, c.answer);
  // A 202 has an empty body, so the content type is checked just for answers that carry JSON.
  if (c.status == 200) {
    EXPECT_EQ(reply.headers["content-type"], "application/json");
  }
  // Notifications run nothing, whatever they name.
  if (c.status == 202) {
    // Two of the rows with status 202 name show_output, one with a null id and one with none; a
    // count above zero would mean that such a message had run the tool.
    EXPECT_EQ(echo.runs.load(), 0);
  }
}

// The tail of an answer, closing brace included. A row puts the part with its own id in front, as
// in {"jsonrpc":"2.0","id":1, followed by this text.
const std::string kUnknownTool = R"("error":{"code":-32602,"message":"Unknown tool"}})";

// The id is echoed with its JSON type, and the request's jsonrpc value has no influence: "1.0" or
// none is answered as "2.0". An unknown method gives -32601, an unknown tool name -32602, and a
// tool that has no handler or throws -32603. A code that the tool chose itself, here -32006,
// passes through unchanged. These failures travel with HTTP status 200, since the HTTP exchange
// itself succeeded. Tool names are matched exactly, so a capital letter or a leading blank makes
// them unknown.
INSTANTIATE_TEST_SUITE_P(
    Cases, McpServerEnvelope,
    ::testing::Values(
        EnvelopeCase{"initialize", R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2099-01-01"}})",
                     200, R"({"jsonrpc":"2.0","id":1,)" + kInitializeResult},
        EnvelopeCase{"initialize_string_id_any_jsonrpc", R"({"jsonrpc":"1.0","id":"abc","method":"initialize"})", 200,
                     R"({"jsonrpc":"2.0","id":"abc",)" + kInitializeResult},
        EnvelopeCase{"initialize_without_jsonrpc_object_id", R"({"method":"initialize","id":{"b":1,"a":[2]}})", 200,
                     R"({"jsonrpc":"2.0","id":{"a":[2],"b":1},)" + kInitializeResult},
        EnvelopeCase{"ping", R"({"jsonrpc":"2.0","id":7,"method":"ping"})", 200,
                     R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"Method not found"}})"},
        EnvelopeCase{"capital_initialize", R"({"id":8,"method":"Initialize"})", 200,
                     R"({"jsonrpc":"2.0","id":8,"error":{"code":-32601,"message":"Method not found"}})"},
        EnvelopeCase{"notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 202, ""},
        EnvelopeCase{"null_id_call_is_not_run", R"({"id":null,"method":"tools/call","params":{"name":"show_output"}})", 202, ""},
        EnvelopeCase{"call_without_id_is_not_run", R"({"method":"tools/call","params":{"name":"show_output"}})", 202, ""},
        EnvelopeCase{"tool_name_case", R"({"id":1,"method":"tools/call","params":{"name":"Graph_query"}})", 200,
                     R"({"jsonrpc":"2.0","id":1,)" + kUnknownTool},
        EnvelopeCase{"tool_name_leading_blank", R"({"id":1,"method":"tools/call","params":{"name":" graph_query"}})", 200,
                     R"({"jsonrpc":"2.0","id":1,)" + kUnknownTool},
        EnvelopeCase{"tool_name_blank", R"({"id":1,"method":"tools/call","params":{"name":""}})", 200,
                     R"({"jsonrpc":"2.0","id":1,)" + kUnknownTool},
        EnvelopeCase{"tool_name_number", R"({"id":1,"method":"tools/call","params":{"name":5}})", 200,
                     R"({"jsonrpc":"2.0","id":1,)" + kUnknownTool},
        EnvelopeCase{"no_params", R"({"id":"c","method":"tools/call"})", 200, R"({"jsonrpc":"2.0","id":"c",)" + kUnknownTool},
        EnvelopeCase{"params_without_name", R"({"id":2,"method":"tools/call","params":{"arguments":{}}})", 200,
                     R"({"jsonrpc":"2.0","id":2,)" + kUnknownTool},
        EnvelopeCase{"routed_but_not_built", R"({"id":3,"method":"tools/call","params":{"name":"graph_query"}})", 200,
                     R"({"jsonrpc":"2.0","id":3,"error":{"code":-32603,"message":"Tool graph_query is not available yet"}})"},
        EnvelopeCase{"tool_result_with_metadata",
                     R"({"id":"s","method":"tools/call","params":{"name":"show_output","arguments":{"b":1,"a":2}}})", 200,
                     R"({"jsonrpc":"2.0","id":"s","result":{"content":[{"text":"show_output for node-1","type":"text"}],)"
                     R"("metadata":{"arguments":{"a":2,"b":1},"callId":"s"}}})"},
        EnvelopeCase{"alias_reaches_show_output", R"({"id":12,"method":"tools/call","params":{"name":"register_artifact"}})",
                     200,
                     R"({"jsonrpc":"2.0","id":12,"result":{"content":[{"text":"register_artifact for node-1","type":"text"}],)"
                     R"("metadata":{"arguments":{},"callId":"12"}}})"},
        EnvelopeCase{"tool_failure", R"({"id":4,"method":"tools/call","params":{"name":"graph_locate"}})", 200,
                     R"({"jsonrpc":"2.0","id":4,"error":{"code":-32006,"message":"Node x does not exist."}})"},
        EnvelopeCase{"tool_that_throws", R"({"id":5,"method":"tools/call","params":{"name":"graph_diff"}})", 200,
                     R"({"jsonrpc":"2.0","id":5,"error":{"code":-32603,"message":"Tool graph_diff failed: boom"}})"},
        EnvelopeCase{"blocking_tool_out_of_memory", R"({"id":6,"method":"tools/call","params":{"name":"graph_blame"}})", 200,
                     R"({"jsonrpc":"2.0","id":6,"error":{"code":-32603,"message":"Tool graph_blame failed: out of memory"}})"},
        EnvelopeCase{"tool_out_of_memory", R"({"id":7,"method":"tools/call","params":{"name":"read_thread"}})", 200,
                     R"({"jsonrpc":"2.0","id":7,"error":{"code":-32603,"message":"Tool read_thread failed: out of memory"}})"}),
    [](const auto& info) { return info.param.name; });

// ---- The catalogue ----------------------------------------------------------------------------

using McpServerCatalogue = McpServerFixture;

TEST_F(McpServerCatalogue, ToolsListIsTheSameCatalogueForEveryCallerInOrder) {
  start();
  HttpReply first = rpc(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  ASSERT_EQ(first.status, 200) << first.error;
  // Uses the same id as the first request, so that the two bodies can be equal byte for byte
  // although run, node, workspace and parameters differ.
  HttpReply other = post(R"({"id":1,"method":"tools/list","params":{"cursor":"next"}})", issue("run-9", "node-9", "ws-9"));
  EXPECT_EQ(other.body, first.body) << "the catalogue depends on no caller and no parameter";

  const Json result = common::parse_json(first.body).value()["result"];
  ASSERT_EQ(result.size(), 1u) << "no cursor, nothing beside the tools";
  const std::vector<std::string> names = {
      "list_prompt_templates", "get_prompt_template", "spawn_thread",       "send_message",     "wait_for_agents",
      "show_thread",           "stop_agent",          "show_output",        "get_graph_overview", "graph_locate",
      "graph_query",           "working_memory_put",  "working_memory_get", "working_memory_list",
      "working_memory_delete", "graph_read_result",   "graph_read_node",    "graph_blame",      "graph_diff",
      "list_thread_sessions",  "read_thread",         "query_commits"};
  std::vector<std::string> listed, empty_required;
  for (const Json& tool : result["tools"]) {
    listed.push_back(tool["name"]);
    // The three members are name, description and inputSchema; the schema in turn has type,
    // properties and required, and nothing else.
    ASSERT_EQ(tool.size(), 3u) << tool.dump();
    ASSERT_EQ(tool["inputSchema"].size(), 3u) << tool.dump();
    EXPECT_EQ(tool["inputSchema"]["type"], "object");
    // Limits the schemas to four keywords. It does not demand a type, because an argument such as
    // "value" takes JSON of different kinds and has just a description.
    for (const auto& [arg, schema] : tool["inputSchema"]["properties"].items())
      for (const auto& [key, _] : schema.items())
        EXPECT_TRUE(key == "type" || key == "description" || key == "enum" || key == "items") << arg << "." << key;
    // Collects the tools that can be called without arguments; required must be present even then,
    // as an empty list.
    if (tool["inputSchema"]["required"].empty()) empty_required.push_back(tool["name"]);
  }
  // Comparing whole vectors catches a missing, added or moved tool at once.
  EXPECT_EQ(listed, names);
  EXPECT_EQ(empty_required, (std::vector<std::string>{"list_prompt_templates", "spawn_thread", "show_thread", "show_output",
                                                      "get_graph_overview", "graph_query", "working_memory_list",
                                                      "list_thread_sessions", "query_commits"}));
  // The alias can be called, as an envelope case shows, but it is not advertised.
  EXPECT_EQ(first.body.find("register_artifact"), std::string::npos);

  // Keys in byte order at every level, as they stand on the wire.
  for (const std::string& exact : {
           // These fragments are searched for in the raw body, because parsing it first would lose
           // the order in which the keys were sent.
           std::string(R"({"description":"List working-memory names, kinds, and sizes for the current agent run without )"
                       R"(loading their values into context.","inputSchema":{"properties":{},"required":[],"type":"object"},)"
                       R"("name":"working_memory_list"})"),
           std::string(R"("return_mode":{"description":"Defaults to page. Use handle with save_as to keep matching node )"
                       R"(details out of model context.","enum":["page","handle"],"type":"string"})"),
           std::string(R"("value":{"description":"JSON value to retain. Large graph results should use graph_query )"
                       R"(save_as instead."})"),
           std::string(R"("assistant_node_ids":{"items":{"type":"string"},"type":"array"},"condition":{"enum":)"
                       R"(["all_done","any_done","any_failed"],"type":"string"}},"required":["assistant_node_ids"])"),
           std::string(R"("required":["assistant_node_id","reason"])"),
           std::string(R"({"description":"Compare the committed git states for two assistant nodes.","inputSchema":)"
                       R"({"properties":{"file_path":{"type":"string"},"from_node_id":{"description":"Must be an )"
                       R"(assistant node ID.","type":"string"},"include_content":{"type":"boolean"},"to_node_id":)"
                       R"({"description":"Must be an assistant node ID.","type":"string"}},"required":["from_node_id",)"
                       R"("to_node_id"],"type":"object"},"name":"graph_diff"})")})
    EXPECT_NE(first.body.find(exact), std::string::npos) << exact;
  std::vector<std::string> show_output_args;
  // Index 7 is show_output in the list above. The first six argument names are compared one by one
  // and the rest through the total of 17, so a new argument changes the count even when it sorts
  // late.
  for (const auto& [arg, _] : result["tools"][7]["inputSchema"]["properties"].items()) show_output_args.push_back(arg);
  EXPECT_EQ(std::vector<std::string>(show_output_args.begin(), show_output_args.begin() + 6),
            (std::vector<std::string>{"caption", "filename", "height", "id", "isPrimary", "kind"}));
  EXPECT_EQ(show_output_args.size(), 17u);
}

// ---- Refusals at the HTTP level ---------------------------------------------------------------

struct RefusalCase {
  std::string name;
  std::vector<std::string> options;
  std::optional<std::string> body;  // none: a GET
  int status;
  std::string answer;  // exact, or a prefix when it ends with "…"
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class McpServerRefusals : public McpServerFixture, public ::testing::WithParamInterface<RefusalCase> {};

// Every request here carries a live secret, so no refusal can be a 401 and the rows show the
// checks that have nothing to do with the caller.
TEST_P(McpServerRefusals, AnswersAtTheHttpLevel) {
  start();
  const RefusalCase& c = GetParam();
  std::vector<std::string> options = c.options;
  options.insert(options.end(), {"-H", "Authorization: Bearer " + own_secret()});
  HttpReply reply = curl(options, url(), c.body);
  EXPECT_EQ(reply.status, c.status) << reply.error;
  // The ellipsis takes three bytes in UTF-8, hence the 3 cut from the end. What is left is
  // compared as a prefix, so the parser's own wording after it is free to vary.
  if (c.answer.ends_with("…")) {
    EXPECT_TRUE(reply.body.starts_with(c.answer.substr(0, c.answer.size() - 3))) << reply.body;
  } else {
    EXPECT_EQ(reply.body, c.answer);
  }
  // Refusals at this level are plain text, unlike the JSON-RPC errors, which come as JSON with
  // status 200.
  if (c.status >= 400) {
    EXPECT_EQ(reply.headers["content-type"], "text/plain; charset=utf-8");
  }
}

// nested(3) gives "[[[]]]". The text is valid JSON at any depth, so the refusal at 600 is due to
// depth alone.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }
const std::vector<std::string> kJson = {"-H", "Content-Type: application/json"};
// Starts the answers with status 422, given to a body that is valid JSON but does not fit a
// request. A body that is not JSON gets 400 and a different opening.
const std::string kUnfit = "Failed to deserialize the JSON body into the target type: ";

INSTANTIATE_TEST_SUITE_P(
    Cases, McpServerRefusals,
    ::testing::Values(
        RefusalCase{"plain_text_type", {"-H", "Content-Type: text/plain"}, R"({"id":1,"method":"initialize"})", 415,
                    "Expected request with `Content-Type: application/json`"},
        RefusalCase{"no_content_type", {"-H", "Content-Type:"}, R"({"id":1,"method":"initialize"})", 415,
                    "Expected request with `Content-Type: application/json`"},
        RefusalCase{"json_suffix_with_parameters", {"-H", "Content-Type: application/vnd.api+json; charset=utf-8"},
                    R"({"id":1,"method":"tools/call"})", 200, R"({"jsonrpc":"2.0","id":1,)" + kUnknownTool},
        RefusalCase{"not_json", kJson, "{not json", 400, "Failed to parse the request body as JSON: …"},
        RefusalCase{"empty_body", kJson, "", 400, "Failed to parse the request body as JSON: …"},
        RefusalCase{"nested_too_deep", kJson, R"({"id":1,"method":"x","params":)" + nested(600) + "}", 400,
                    "Failed to parse the request body as JSON: recursion limit exceeded…"},
        RefusalCase{"no_method", kJson, R"({"jsonrpc":"2.0","id":1})", 422, kUnfit + "missing field `method`"},
        RefusalCase{"method_not_a_string", kJson, R"({"id":1,"method":5})", 422,
                    kUnfit + "invalid type: integer `5`, expected a string"},
        RefusalCase{"repeated_key", kJson, R"({"id":1,"method":"initialize","method":"ping"})", 422,
                    kUnfit + "duplicate field `method`"},
        RefusalCase{"batch", kJson, R"([{"id":1,"method":"initialize"}])", 422,
                    kUnfit + "invalid type: sequence, expected struct JsonRpcRequest"},
        RefusalCase{"sse_stream", {"-H", "Accept: application/json, text/event-stream"}, std::nullopt, 200, ": heartbeat\n\n"},
        RefusalCase{"sse_wildcard_only", {"-H", "Accept: */*"}, std::nullopt, 405, "SSE stream requires Accept: text/event-stream"},
        RefusalCase{"sse_no_accept", {"-H", "Accept:"}, std::nullopt, 405, "SSE stream requires Accept: text/event-stream"},
        RefusalCase{"other_method", {"-X", "PUT"}, std::nullopt, 405, "Method not allowed"}),
    [](const auto& info) { return info.param.name; });

TEST_F(McpServerRefusals, TheSseAnswerCarriesItsThreeHeaders) {
  start();
  HttpReply reply = curl({"-H", "Authorization: Bearer " + own_secret(), "-H", "Accept: text/event-stream"}, url());
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.headers["content-type"], "text/event-stream");
  EXPECT_EQ(reply.headers["cache-control"], "no-cache");
  EXPECT_EQ(reply.headers["connection"], "keep-alive");
  // The URL ends in "/mcp", so cutting four characters leaves the origin. The secret is valid,
  // which makes the 404 a matter of the path alone.
  HttpReply elsewhere = curl({"-H", "Authorization: Bearer " + own_secret()}, url().substr(0, url().size() - 4) + "/other");
  EXPECT_EQ(elsewhere.status, 404);
}

TEST_F(McpServerRefusals, BodiesAreLimitedToTwoMebibytesWhileTheyAreRead) {
  EchoTools echo;
  start(echo.table());
  // Exactly at the limit the call runs; one byte more is refused, announced or streamed in chunks.
  const std::string head = R"({"id":1,"method":"tools/call","params":{"name":"show_output","arguments":{"pad":")";
  const std::string tail = R"("}}})";
  // The padding fills what head and tail leave of the limit, so the whole body, not just the
  // argument, is exactly 2 * 1024 * 1024 = 2097152 bytes.
  const std::string at_limit = head + std::string(mcp::kMaxBodyBytes - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(at_limit.size(), 2'097'152u);
  HttpReply fits = rpc(at_limit);
  EXPECT_EQ(fits.status, 200) << fits.error;
  EXPECT_EQ(echo.runs.load(), 1);

  const std::string over = head + std::string(mcp::kMaxBodyBytes - head.size() - tail.size() + 1, 'x') + tail;
  // The three variants are curl's default headers, a chunked body that announces no length, and a
  // body sent without an Expect header, so without asking first. The limit must hold for them all
  // with the same answer.
  for (const std::vector<std::string>& extra : {std::vector<std::string>{}, std::vector<std::string>{"-H", "Transfer-Encoding: chunked"},
                                                std::vector<std::string>{"-H", "Expect:"}}) {
    HttpReply refused = post(over, own_secret(), extra);
    EXPECT_EQ(refused.status, 413) << refused.error;
    EXPECT_EQ(refused.body, "Failed to buffer the request body: length limit exceeded");
  }
  // Still one run, from the body that fitted: no oversized body reached the tool.
  EXPECT_EQ(echo.runs.load(), 1);
}

TEST_F(McpServerRefusals, OversizedOrMalformedHeadersEndTheConnection) {
  start();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server->port()) + "\r\n";
  // A single header of 40 KiB is more than the server takes for a head. Neither request in this
  // test has a secret, so both answers come before the caller is looked at.
  std::string big = "POST /mcp HTTP/1.1\r\n" + host + "X-Filler: " + std::string(40 * 1024, 'a') + "\r\n\r\n";
  EXPECT_EQ(raw_status(raw_exchange(server->port(), big)), 431);
  EXPECT_EQ(raw_status(raw_exchange(server->port(), "NOT HTTP AT ALL\r\n\r\n")), 400);
}

// ---- Calls that wait, and the stop ------------------------------------------------------------

// wait_for_agents parks every call until the test releases it; a cancelled call is counted.
struct ParkingTools {
  // Guards parked and cancelled, which the server's threads change and the test's thread reads;
  // changed is signalled after either of them changes.
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, std::shared_ptr<mcp::PendingToolCall>> parked;  // by call id
  int cancelled = 0;

  // The handler stores the pending call and returns without an answer. The call stays open until a
  // test calls finish() on the stored object, the client leaves or the server stops.
  mcp::ToolTable table() {
    mcp::ToolTable tools;
    tools.add("wait_for_agents", [this](std::shared_ptr<const mcp::ToolCall> call, std::shared_ptr<mcp::PendingToolCall> pending) {
      // Registered before the call is parked, so a test that sees the call in the map knows that
      // its cancellation will be counted. It also comes before the lock below, because the
      // callback takes the same mutex, which cannot be locked twice by one thread.
      pending->on_cancel([this] {
        std::lock_guard lock(mutex);
        ++cancelled;
        changed.notify_all();
      });
      std::lock_guard lock(mutex);
      // emplace keeps the first entry for an id, so a test has to give its calls different ids. A
      // finished call stays in the map and still counts in its size.
      parked.emplace(call->call_id, std::move(pending));
      changed.notify_all();
    });
    return tools;
  }
  // The condition runs under the mutex, so it may read parked and cancelled directly but must not
  // lock again. The result is false when the time runs out, which a test can also use to show that
  // something did not happen.
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds patience = test_support::kPatience) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, patience, done);
  }
};

class McpServerCalls : public McpServerFixture {
 protected:
  ParkingTools parking;
};

// Opens a connection that sends one call and is left waiting for its answer.
std::unique_ptr<net::ip::tcp::socket> send_call(net::io_context& io, uint16_t port, const std::string& secret,
                                                const std::string& body) {
  auto socket = std::make_unique<net::ip::tcp::socket>(io);
  socket->connect({net::ip::address_v4::loopback(), port});
  timeval patience{test_support::kPatience.count(), 0};  // a read that would hang fails the test instead
  setsockopt(socket->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  // Written by hand because the caller needs the open socket back. HTTP/1.1 without a Connection
  // header keeps the connection open, so the same socket can carry a second request later.
  const std::string request = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nAuthorization: Bearer " + secret + "\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  net::write(*socket, net::buffer(request));
  return socket;
}

TEST_F(McpServerCalls, WaitingCallsHoldNoThreadAndAClientThatLeavesCancelsItsCall) {
  start(parking.table());
  // More waiting calls than the runtime has threads: each holds only its connection.
  net::io_context io;
  std::vector<std::unique_ptr<net::ip::tcp::socket>> waiting;
  for (int i = 0; i < 6; ++i)
    waiting.push_back(send_call(io, server->port(), own_secret(),
                                R"({"id":)" + std::to_string(i) + R"(,"method":"tools/call","params":{"name":"wait_for_agents"}})"));
  // Without this wait the request below could be served before the six calls are in place, and
  // would prove nothing.
  ASSERT_TRUE(parking.wait_until([&] { return parking.parked.size() == 6; }));
  // If a waiting call held a thread, no thread would be left to answer this request.
  HttpReply listed = rpc(R"({"id":1,"method":"tools/list"})");
  EXPECT_EQ(listed.status, 200) << listed.error;

  // One client goes away: its call is cancelled; the others stay parked.
  waiting[0]->close();
  ASSERT_TRUE(parking.wait_until([&] { return parking.cancelled == 1; }));

  // A parked call that finishes answers its own connection, which then serves its next request.
  parking.parked.at("1")->finish(mcp::tool_text_result("done"));
  net::streambuf answer;
  // The first "}}" in this answer is its very end, since the content list closes between the inner
  // and the outer braces, so the read stops after the whole body.
  net::read_until(*waiting[1], answer, "}}");
  const std::string text(net::buffers_begin(answer.data()), net::buffers_end(answer.data()));
  EXPECT_TRUE(text.starts_with("HTTP/1.1 200 OK")) << text;
  EXPECT_NE(text.find(R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"done","type":"text"}]}})"), std::string::npos)
      << text;
  // Still just the client that left: finishing a call normally does not run its cancel callback.
  EXPECT_EQ(parking.cancelled, 1);
}

TEST_F(McpServerCalls, StopEndsOpenCallsAndConnectionsAndWithdrawsTheAddress) {
  start(parking.table());
  net::io_context io;
  auto waiting = send_call(io, server->port(), own_secret(), R"({"id":1,"method":"tools/call","params":{"name":"wait_for_agents"}})");
  // A second connection that sends nothing, so the stop is tested on a connection with a call and
  // on one without.
  auto idle = std::make_unique<net::ip::tcp::socket>(io);
  idle->connect({net::ip::address_v4::loopback(), server->port()});
  // The stop must meet a call that is already open, otherwise the cancel count below would depend
  // on timing.
  ASSERT_TRUE(parking.wait_until([&] { return parking.parked.size() == 1; }));

  // The application's shutdown stops the server among its services.
  app.stop_services();
  // Read right after the shutdown returns, without waiting: by then the stop has cancelled the
  // calls and closed the connections.
  EXPECT_EQ(parking.cancelled, 1);
  EXPECT_EQ(server->open_connections(), 0u);
  EXPECT_EQ(app::mcp_server_url(app), "");
  // Asking for one byte has to fail on both sockets. If the cancelled call had been answered, the
  // read would succeed with the first byte of that answer.
  for (auto* socket : {waiting.get(), idle.get()}) {
    char byte;
    boost::system::error_code ec;
    socket->read_some(net::buffer(&byte, 1), ec);
    EXPECT_TRUE(ec) << "the server closed the connection";
  }
  // Nothing listens any more.
  net::ip::tcp::socket late(io);
  boost::system::error_code ec;
  late.connect({net::ip::address_v4::loopback(), server->port()}, ec);
  EXPECT_TRUE(ec);
}

// ---- Connection slots ---------------------------------------------------------------------------

class McpConnectionSlots : public McpServerCalls {
 protected:
  // Adds a tool that answers at once to the parking table, so a test can hold some connections and
  // still probe whether others are served. adjust runs last and can therefore change the options
  // set here, including the deadline.
  void start_with(std::chrono::milliseconds head_deadline, const std::function<void(mcp::McpServerOptions&)>& adjust = {}) {
    mcp::ToolTable tools = parking.table();
    tools.add_blocking("get_graph_overview", [this](const mcp::ToolCall&) -> mcp::ToolOutcome {
      ++overviews;
      return mcp::tool_text_result("overview");
    });
    mcp::McpServerOptions options;
    options.tools = std::make_shared<mcp::ToolTable>(std::move(tools));
    options.head_deadline = head_deadline;
    if (adjust) adjust(options);
    server = mcp::start_mcp_server(app, deps(), std::move(options));
    ASSERT_TRUE(server) << backend_log();
  }
  std::unique_ptr<net::ip::tcp::socket> idle_connection() {
    auto socket = std::make_unique<net::ip::tcp::socket>(io);
    socket->connect({net::ip::address_v4::loopback(), server->port()});
    timeval patience{test_support::kPatience.count(), 0};
    setsockopt(socket->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    return socket;
  }
  // Everything the server writes until it closes the connection; the error that ended the reading:
  // end of file when the server closed it, timed_out when nothing came for as long as a test waits.
  static std::pair<std::string, boost::system::error_code> read_to_end(net::ip::tcp::socket& socket) {
    std::string received;
    boost::system::error_code ec;
    char buf[4096];
    while (!ec) {
      // Polling first puts a limit on each wait. The limit starts anew with every piece that
      // arrives, so a slow answer is not cut off as long as data keeps coming.
      pollfd readable{socket.native_handle(), POLLIN, 0};
      const int patience_ms = std::chrono::milliseconds(test_support::kPatience).count();
      if (::poll(&readable, 1, patience_ms) != 1) return {received, net::error::timed_out};
      // At the end of the stream read_some returns 0 and sets ec, so nothing is appended and the
      // loop ends with that error as the reason.
      received.append(buf, socket.read_some(net::buffer(buf), ec));
    }
    return {received, ec};
  }
  // A socket must not outlive its io_context. The tests keep their sockets in local variables,
  // which are gone before this member is.
  net::io_context io;
  std::atomic<int> overviews{0};
};

TEST_F(McpConnectionSlots, StrangersHoldingEverySlotLeaveRoomForAnAgentsCall) {
  // A head deadline far beyond the test: only the slot rule can make room here.
  start_with(std::chrono::minutes(10));
  // An agent's call that waits holds its connection, which is a run's from its head on.
  auto parked = send_call(io, server->port(), own_secret(), R"({"id":"w","method":"tools/call","params":{"name":"wait_for_agents"}})");
  // The waiting call must be known as a run's connection before the strangers arrive, or it could
  // be counted as one of them.
  ASSERT_TRUE(parking.wait_until([&] { return parking.parked.size() == 1; }));

  // 256 connections that never send a byte, from any process on the machine.
  std::vector<std::unique_ptr<net::ip::tcp::socket>> strangers;
  for (int i = 0; i < 256; ++i) strangers.push_back(idle_connection());
  // Strangers hold at most 256 - 32 slots; the oldest of them made room for the later ones.
  auto [first_read, first_end] = read_to_end(*strangers.front());
  // End of file means that the server closed the connection; a stranger left alone would end in
  // timed_out instead.
  EXPECT_EQ(first_end, net::error::eof) << "the oldest stranger's connection was closed: " << first_end.message();
  EXPECT_EQ(first_read, "");
  // One parked call plus 256 - 32 = 224 strangers, so 32 of the 256 strangers were closed. That
  // leaves 31 of the 256 slots free for runs. The count is polled because the server closes
  // connections in its own time.
  EXPECT_TRUE(eventually([&] { return server->open_connections() == 1 + 224; })) << server->open_connections();

  // An agent's next call is served, and so is its next after that.
  for (int i = 0; i < 2; ++i) {
    HttpReply served = rpc(R"({"id":1,"method":"tools/call","params":{"name":"get_graph_overview"}})");
    EXPECT_EQ(served.status, 200) << served.error;
    EXPECT_NE(served.body.find("overview"), std::string::npos) << served.body;
  }
  // The run's waiting call kept its connection through it all.
  EXPECT_EQ(parking.cancelled, 0);
  parking.parked.at("w")->finish(mcp::tool_text_result("released"));
  net::streambuf answer;
  net::read_until(*parked, answer, "}}");
  const std::string text(net::buffers_begin(answer.data()), net::buffers_end(answer.data()));
  EXPECT_TRUE(text.starts_with("HTTP/1.1 200 OK")) << text;
  EXPECT_NE(text.find("released"), std::string::npos) << text;
}

TEST_F(McpConnectionSlots, ARunHoldingItsShareOfSlotsLeavesRoomForAnotherRunsCalls) {
  // 16 slots, 4 of them kept from strangers, 4 at most for one run; no deadline ends a connection
  // within the test.
  start_with(std::chrono::minutes(10), [](mcp::McpServerOptions& options) {
    // Small numbers let one run go past both its share of 4 and the total of 16 with just 20
    // connections.
    options.max_connections = 16;
    options.reserved_for_runs = 4;
    options.per_run_share = 4;
  });
  // One run opens more connections than there are slots, each with a head the server takes (it
  // asks for the body) and a body that never comes.
  const std::string hog = issue("run-hog", "node-hog");
  // The server answers 100 Continue once it has accepted the head, which tells the test that this
  // connection got a slot. The 100 bytes it then waits for never arrive, so the slot stays taken.
  const std::string head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) +
                           "\r\nAuthorization: Bearer " + hog +
                           "\r\nContent-Type: application/json\r\nContent-Length: 100\r\nExpect: 100-continue\r\n\r\n";
  const std::string refusal = "Too many open connections for this run";
  std::vector<std::unique_ptr<net::ip::tcp::socket>> stalled;
  int continued = 0, refused = 0;
  for (int i = 0; i < 20; ++i) {
    auto socket = idle_connection();
    net::write(*socket, net::buffer(head));
    net::streambuf answer;
    boost::system::error_code ec;
    // Stops at the blank line that ends either answer's head: the interim 100 or the final 429.
    net::read_until(*socket, answer, "\r\n\r\n", ec);
    const std::string text(net::buffers_begin(answer.data()), net::buffers_end(answer.data()));
    if (text.starts_with("HTTP/1.1 100 Continue")) ++continued;
    if (text.starts_with("HTTP/1.1 429 ")) {
      // The reason is in the body, after the blank line. Part of it may already be in the buffer,
      // and read_until looks there before it reads more.
      net::read_until(*socket, answer, refusal, ec);
      EXPECT_FALSE(ec) << "the refusal says why: " << ec.message();
      ++refused;
    }
    // Keeping the socket open keeps the slot taken; if it closed here, later connections would
    // find room and the counts below would be wrong.
    stalled.push_back(std::move(socket));
  }
  // Of 20 connections the first 4 fill the run's share and the other 16 are refused. The total of
  // 16 slots is not what stops them, since 12 of those are still free.
  EXPECT_EQ(continued, 4);
  EXPECT_EQ(refused, 16);

  // Another run's calls are answered while the first run's stalled connections stay open.
  for (int i = 0; i < 2; ++i) {
    HttpReply served = rpc(R"({"id":1,"method":"tools/call","params":{"name":"get_graph_overview"}})");
    EXPECT_EQ(served.status, 200) << served.error;
    EXPECT_NE(served.body.find("overview"), std::string::npos) << served.body;
  }
  EXPECT_NE(backend_log().find("[MCP] Refused POST /mcp: 429 " + refusal), std::string::npos);
}

TEST_F(McpConnectionSlots, AConnectionWithoutACompleteHeadIsClosedAtTheHeadDeadline) {
  start_with(std::chrono::seconds(1));
  auto silent = idle_connection();
  auto halfway = idle_connection();
  // A request line and one header without the blank line that ends a head. Having sent something
  // must not save this connection from the deadline.
  net::write(*halfway, net::buffer(std::string("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n")));
  for (auto* socket : {silent.get(), halfway.get()}) {
    auto [read, end] = read_to_end(*socket);
    EXPECT_EQ(end, net::error::eof) << "closed by the server, not left until the read gave up: " << end.message();
    // Both are closed without a byte of answer, not even an error status.
    EXPECT_EQ(read, "");
  }
  EXPECT_TRUE(eventually([&] { return server->open_connections() == 0; }));

  // A run's connection may wait longer than that between its requests.
  const auto call = [](int id) {
    return R"({"id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":"get_graph_overview"}})";
  };
  auto kept = send_call(io, server->port(), own_secret(), call(1));
  net::streambuf answers;
  // Reading up to the id is enough to know that the first call was answered; what follows stays in
  // the buffer or on the socket.
  net::read_until(*kept, answers, "\"id\":1,");
  // Three times the head deadline, so a deadline that still applied between a run's requests would
  // have closed the connection by now.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const std::string body = call(2);
  const std::string again = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) +
                            "\r\nAuthorization: Bearer " + own_secret() +
                            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\n\r\n" + body;
  boost::system::error_code written;
  // The error code keeps a closed connection from throwing, so that it shows as a failed check.
  net::write(*kept, net::buffer(again), written);
  EXPECT_FALSE(written) << written.message();
  boost::system::error_code read;
  // The buffer still holds the first answer, but the id in the delimiter is 2, so the read cannot
  // stop on old data.
  net::read_until(*kept, answers, "\"id\":2,", read);
  EXPECT_FALSE(read) << read.message();
  EXPECT_EQ(overviews.load(), 2);
}

TEST_F(McpConnectionSlots, AClientThatHalfClosesAfterItsCallIsAnswered) {
  start_with(std::chrono::seconds(30));
  // A call that answers at once from the blocking pool.
  auto quick = send_call(io, server->port(), own_secret(), R"({"id":7,"method":"tools/call","params":{"name":"get_graph_overview"}})");
  // Ends the client's sending side and leaves its receiving side open. The server sees the end of
  // input, yet the answer can still be delivered.
  quick->shutdown(net::socket_base::shutdown_send);
  auto [quick_answer, quick_end] = read_to_end(*quick);
  EXPECT_TRUE(quick_answer.starts_with("HTTP/1.1 200 OK")) << quick_answer;
  EXPECT_NE(quick_answer.find(R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"text":"overview","type":"text"}]}})"),
            std::string::npos)
      << quick_answer;
  // After the answer the server closes the connection itself, as no further request can come from
  // this client.
  EXPECT_EQ(quick_end, net::error::eof);
  EXPECT_EQ(overviews.load(), 1);

  // A call that waits: the end of input does not cancel it, and its answer still comes.
  auto waiting = send_call(io, server->port(), own_secret(), R"({"id":"w","method":"tools/call","params":{"name":"wait_for_agents"}})");
  ASSERT_TRUE(parking.wait_until([&] { return parking.parked.size() == 1; }));
  waiting->shutdown(net::socket_base::shutdown_send);
  // Gives a wrong cancellation two seconds to show itself. The expected result is false, meaning
  // that the time ran out with nothing cancelled.
  EXPECT_FALSE(parking.wait_until([&] { return parking.cancelled > 0; }, std::chrono::seconds(2)));
  parking.parked.at("w")->finish(mcp::tool_text_result("done"));
  auto [answer, end] = read_to_end(*waiting);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer;
  EXPECT_NE(answer.find(R"("id":"w","result":{"content":[{"text":"done","type":"text"}]})"), std::string::npos) << answer;
  EXPECT_EQ(end, net::error::eof);
  EXPECT_TRUE(eventually([&] { return server->open_connections() == 0; }));

  // A half-closed client that then closes its socket has gone away: its call is cancelled.
  auto leaving = send_call(io, server->port(), own_secret(), R"({"id":"x","method":"tools/call","params":{"name":"wait_for_agents"}})");
  // Two, because the finished call "w" is still in the map next to "x".
  ASSERT_TRUE(parking.wait_until([&] { return parking.parked.size() == 2; }));
  leaving->shutdown(net::socket_base::shutdown_send);
  leaving->close();
  // This time the client closed its socket as well, so nobody is left to read an answer, and the
  // call is cancelled as for a client that leaves at once.
  EXPECT_TRUE(parking.wait_until([&] { return parking.cancelled == 1; }));
  EXPECT_TRUE(eventually([&] { return server->open_connections() == 0; }));
}

// ---- Log lines --------------------------------------------------------------------------------

using McpServerLog = McpServerFixture;

TEST_F(McpServerLog, RequestsAreLoggedWithCredentialsRedacted) {
  start();
  const std::string secret = own_secret();
  // The headers differ in name and value, so a failed check tells which one came through.
  // User-Agent is the control: its value must stay readable.
  HttpReply reply = post(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})", secret,
                         {"-H", "Cookie: session=cookie-value-123", "-H", "X-Api-Key: key-value-456", "-H",
                          "X-Session-Token: token-value-789", "-H", "X-Client-Secret: secret-value-000", "-H",
                          "Proxy-Authorization: Basic cHJveHk=", "-H", "User-Agent: agent-visible"});
  ASSERT_EQ(reply.status, 200) << reply.error;
  // The method holds a JSON escape that decodes to a real line break. The log has to show it as a
  // backslash and an n, so that the text stays on one line.
  EXPECT_EQ(rpc("{\"id\":2,\"method\":\"bad\\nname\"}").status, 200);
  const std::string log = backend_log();
  EXPECT_NE(log.find("[MCP] POST request: method=initialize id=1\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[MCP] POST request: method=bad\\nname id=2\n"), std::string::npos) << "a method cannot forge a line";
  EXPECT_NE(log.find("[MCP] Response: {\"jsonrpc\":\"2.0\",\"id\":1," + kInitializeResult + "\n"), std::string::npos);
  // Finds the first headers entry, which belongs to the first request, and cuts it at the line's
  // end so that a later request cannot satisfy the checks.
  const size_t at = log.find("[MCP] Headers: {");
  ASSERT_NE(at, std::string::npos);
  const std::string line = log.substr(at, log.find('\n', at) - at);
  for (const char* name : {"authorization", "cookie", "x-api-key", "x-session-token", "x-client-secret", "proxy-authorization"})
    EXPECT_NE(line.find("\"" + std::string(name) + "\": \"[redacted]\""), std::string::npos) << name << " in " << line;
  EXPECT_NE(line.find("\"user-agent\": \"agent-visible\""), std::string::npos) << line;
  // Searches the whole log and not just that line, because a value could also appear in another
  // entry.
  for (const std::string& value : {secret, std::string("cookie-value-123"), std::string("key-value-456"),
                                   std::string("token-value-789"), std::string("secret-value-000"), std::string("cHJveHk=")})
    EXPECT_EQ(log.find(value), std::string::npos) << value;
}

// ---- Argument readers and text helpers --------------------------------------------------------

TEST(McpServerToolArgs, ReadersTakeEachKindAndTreatOtherTypesAsAbsent) {
  const mcp::Arguments args = common::parse_json(R"({
      "text": "  hi there \u00a0", "blank": " \t ", "empty": "", "number": 5, "count": 12, "zero": 0,
      "negative": -1, "float": 3.0, "exp": 1e3, "big": 4294967297, "wrap": 4294967296, "huge": 18446744073709551615,
      "over": 18446744073709551616, "text_count": "7", "yes": true, "no": false, "null": null})").value();
  // Each field holds what one reader must return for the key; nullopt means that the reader treats
  // the value as absent.
  struct Row {
    const char* key;
    std::optional<std::string> trimmed, plain;
    std::optional<uint64_t> count;
    std::optional<uint32_t> short_count;
    std::optional<bool> flag;
  };
  // The trimming reader also strips the non-breaking space and treats a blank text as absent,
  // while the plain reader keeps both as they are. Numbers count only when written as non-negative
  // integers that fit 64 bits, so 3.0, 1e3 and -1 are absent. The short count keeps the low 32
  // bits: 4294967297 is 2^32 + 1 and becomes 1, 4294967296 becomes 0. The text "7" stays text and
  // is not read as a number.
  const std::vector<Row> rows = {
      {"text", "hi there", "  hi there \u00a0", {}, {}, {}},
      {"blank", {}, " \t ", {}, {}, {}},
      {"empty", {}, "", {}, {}, {}},
      {"number", {}, {}, 5, 5, {}},
      {"count", {}, {}, 12, 12, {}},
      {"zero", {}, {}, 0, 0, {}},
      {"negative", {}, {}, {}, {}, {}},
      {"float", {}, {}, {}, {}, {}},
      {"exp", {}, {}, {}, {}, {}},
      {"big", {}, {}, 4294967297u, 1, {}},
      {"wrap", {}, {}, 4294967296u, 0, {}},
      {"huge", {}, {}, 18446744073709551615u, 4294967295u, {}},
      {"over", {}, {}, {}, {}, {}},
      {"text_count", "7", "7", {}, {}, {}},
      {"yes", {}, {}, {}, {}, true},
      {"no", {}, {}, {}, {}, false},
      {"null", {}, {}, {}, {}, {}},
      {"missing", {}, {}, {}, {}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    EXPECT_EQ(mcp::read_arg_string(args, row.key), row.trimmed);
    EXPECT_EQ(mcp::read_arg_plain(args, row.key), row.plain);
    EXPECT_EQ(mcp::read_arg_u64(args, row.key), row.count);
    EXPECT_EQ(mcp::read_arg_short_count(args, row.key), row.short_count);
    EXPECT_EQ(mcp::read_arg_flag(args, row.key), row.flag);
  }
  // Arguments that are absent or not an object have no members.
  for (const mcp::Arguments& none : {mcp::Arguments{}, mcp::Arguments{Json::array({1})}, mcp::Arguments{Json("text")}}) {
    EXPECT_EQ(mcp::read_arg_plain(none, "text"), std::nullopt);
    // The key "0" must not be taken as an index into the array [1].
    EXPECT_EQ(mcp::read_arg_u64(none, "0"), std::nullopt);
  }
}

TEST(McpServerToolArgs, TextHelpers) {
  const std::string marker = "\n...[truncated]";
  // The limit counts characters, not bytes: "héllo" cut to 3 keeps "hél", which is four bytes. A
  // text of exactly the limit gets no marker, a limit of 0 leaves the marker alone, and an empty
  // text stays empty even then. Without a limit nothing is cut.
  const std::vector<std::tuple<std::string, std::optional<uint32_t>, std::string>> cuts = {
      {"héllo", 3, "hél" + marker}, {"hé", 3, "hé"}, {"héllo", std::nullopt, "héllo"}, {"abc", 0, marker},
      {"abc", 3, "abc"},            {"", 0, ""},      {"日本語テキスト", 2, "日本" + marker}};
  for (const auto& [text, max, expected] : cuts) EXPECT_EQ(mcp::truncate_chars(text, max), expected) << text;

  const std::string stamp = mcp::mcp_timestamp_string();
  // The length is that of a date, a T, a time, a point, three digits and a Z: 10 + 1 + 8 + 1 + 3 +
  // 1 = 24.
  ASSERT_EQ(stamp.size(), 24u) << stamp;
  for (size_t i : {4u, 7u}) EXPECT_EQ(stamp[i], '-');
  EXPECT_EQ(stamp[10], 'T');
  EXPECT_EQ(stamp[19], '.');
  EXPECT_EQ(stamp.back(), 'Z');

  // When no metadata is given, the result has no metadata member at all, not a null one.
  EXPECT_EQ(mcp::write_response(mcp::tool_text_response(Json("q"), "hi")),
            R"({"jsonrpc":"2.0","id":"q","result":{"content":[{"text":"hi","type":"text"}]}})");
  // A string id is taken without its quotes and other ids as compact JSON, so the number 12 and
  // the string "12" would give the same text.
  for (const auto& [id, text] : std::vector<std::pair<Json, std::string>>{
           {Json(7), "7"}, {Json("abc"), "abc"}, {Json(12), "12"}, {Json(1.5), "1.5"}, {Json::array({1, "a"}), R"([1,"a"])"}})
    EXPECT_EQ(mcp::call_id_text(id), text);
}

}  // namespace
