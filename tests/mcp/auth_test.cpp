// Who may call the MCP endpoint: per-run secrets (issued, resolved, revoked), the access checks of
// every request (loopback Host, no Origin, a live run's bearer, the node the secret names), and the
// caller and workspace the tools are handed.
#include <gtest/gtest.h>

#include <atomic>

#include "app/mcp_run_secrets.h"
#include "mcp/http_rules.h"
#include "mcp/mcp_fixture.h"
#include "mcp/tool_args.h"
#include "mcp/tool_call.h"

namespace {

using namespace mcp_test;

// Takes one secret store through two runs: issue, near-miss lookups, a second issue for the same
// run, then revocation. The size checks after the last two steps show that replaced and revoked
// secrets leave the store, not only that they stop resolving.
TEST(McpAuthSecrets, ASecretNamesItsRunUntilRevokedOrReplaced) {
  app::McpRunSecrets secrets;
  const std::string first = secrets.issue("run-1", "node-1", "ws-1");
  const std::string second = secrets.issue("run-2", "node-2", std::nullopt);
  // 70 is the 6 characters of "qbmcp_" plus 64 hex digits. The search starts at index 6 so that
  // the prefix's own letters are not held against it, and npos means that nothing but lower-case
  // hex follows.
  EXPECT_TRUE(first.size() == 70 && first.starts_with("qbmcp_") &&
              first.find_first_not_of("0123456789abcdef", 6) == std::string::npos)
      << first;
  EXPECT_NE(first, second);
  EXPECT_EQ(secrets.resolve(first), (app::McpCaller{"run-1", "node-1", "ws-1"}));
  EXPECT_EQ(secrets.resolve(second), (app::McpCaller{"run-2", "node-2", std::nullopt}));
  // Near misses of a secret that is still live: empty, one character short, one character long,
  // the bare prefix, and the right length with a wrong first character. A lookup by prefix or by
  // part of the secret would let one of them through.
  for (const std::string& wrong : {std::string(), first.substr(0, first.size() - 1), first + "0", std::string("qbmcp_"),
                                   "x" + first.substr(1)})
    EXPECT_EQ(secrets.resolve(wrong), std::nullopt) << wrong;

  // A run issued again holds only its new secret.
  const std::string again = secrets.issue("run-1", "node-1", "ws-1");
  EXPECT_EQ(secrets.resolve(first), std::nullopt);
  EXPECT_TRUE(secrets.resolve(again));
  // Three secrets have been issued by now, but run-1's second took the place of its first, which
  // leaves one each for run-1 and run-2.
  EXPECT_EQ(secrets.size(), 2u);

  // Revocation goes by run id, not by secret. An id that was never issued is accepted and changes
  // nothing: only run-1's entry is gone afterwards.
  secrets.revoke("run-1");
  secrets.revoke("never-issued");
  EXPECT_EQ(secrets.resolve(again), std::nullopt);
  EXPECT_TRUE(secrets.resolve(second));
  EXPECT_EQ(secrets.size(), 1u);
}

TEST(McpAuthSecrets, HeaderAndQueryReaders) {
  // The scheme matches in any case and blanks around the token are dropped, so "BEARER \t abc  "
  // reads as "abc". A blank must part the two ("Bearerabc" has no token), and a scheme with
  // nothing after it gives no token rather than an empty one.
  const std::vector<std::pair<std::string, std::optional<std::string>>> bearers = {
      {"Bearer abc", "abc"}, {"bearer abc", "abc"}, {"BEARER \t abc  ", "abc"}, {"Bearer", {}},
      {"Bearer ", {}},       {"Bearerabc", {}},     {"Basic abc", {}},          {"", {}}};
  for (const auto& [header, token] : bearers) {
    auto read = mcp::bearer_token(header);
    EXPECT_EQ(read ? std::optional<std::string>(*read) : std::nullopt, token) << header;
  }
  // The first value that is not blank wins, trimmed: in "x=1&node_id= def &node_id=ghi" the answer
  // is "def". Both key spellings count but only in lower case, and values are not decoded, so
  // "%20abc" and "a+b" come back as written.
  const std::vector<std::pair<std::string, std::optional<std::string>>> targets = {
      {"/mcp", {}},
      {"/mcp?quillbay_node_id=abc", "abc"},
      {"/mcp?node_id=&quillbay_node_id=abc", "abc"},
      {"/mcp?node_id=%20abc", "%20abc"},
      {"/mcp?NODE_ID=abc", {}},
      {"/mcp?x=1&node_id= def &node_id=ghi", "def"},
      {"/mcp?node_id", {}},
      {"/mcp?node_id=a+b", "a+b"}};
  for (const auto& [target, node] : targets) EXPECT_EQ(mcp::mcp_request_node_id(target), node) << target;
  // Case and parameters after ";" do not matter, and a "+json" suffix counts only with a subtype
  // name before it. "application/jsonx" guards against a mere prefix match.
  const std::vector<std::pair<std::string, bool>> types = {
      {"application/json", true},  {"application/json; charset=utf-8", true}, {"Application/JSON", true},
      {"application/vnd.api+json", true}, {"text/json", false}, {"application/jsonx", false},
      {"application/+json", false}, {"text/plain", false},                   {"", false}};
  for (const auto& [type, json] : types) EXPECT_EQ(mcp::is_json_content_type(type), json) << type;
  EXPECT_FALSE(mcp::is_json_content_type(std::nullopt));
}

// show_output reports who called; every run of it is counted.
class McpAuthRequests : public McpServerFixture {
 protected:
  // The table must hold the tool before start() takes it over. The tool answers
  // "run/node/workspace", with "-" for a caller without a workspace, so a reply's text shows
  // exactly which caller the endpoint resolved.
  void SetUp() override {
    McpServerFixture::SetUp();
    mcp::ToolTable tools;
    tools.add_blocking("show_output", [this](const mcp::ToolCall& call) -> mcp::ToolOutcome {
      ++runs;
      return mcp::tool_text_result(call.caller.run_id + "/" + call.caller.node_id + "/" + call.caller.workspace_id.value_or("-"));
    });
    start(std::move(tools));
  }
  // Asks the running server, so it is of use only after SetUp has started it.
  std::string port() const { return std::to_string(server->port()); }
  // Atomic because the tool may count on another thread than the one on which the test body reads.
  std::atomic<int> runs{0};
};

// Has neither "jsonrpc" nor "arguments"; the endpoint still answers it with 200 when the access
// checks pass.
const std::string kCall = R"({"id":1,"method":"tools/call","params":{"name":"show_output"}})";

TEST_F(McpAuthRequests, EveryRequestNeedsALiveRunsSecretAndALoopbackHostWithoutOrigin) {
  const std::string secret = own_secret();
  // Issued and then revoked, so the token is well formed and was once good; its refusal can come
  // only from the revocation.
  const std::string revoked = issue("run-old", "node-old");
  context()->run_secrets().revoke("run-old");
  struct Case {
    std::string name;
    std::vector<std::string> options;  // after Content-Type
    std::string query;
    int status;
    std::string body;  // exact
  };
  // Compared as text, so the order of the members counts too. The text part is the caller that
  // own_secret() stands for.
  const std::string ok = R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"run-1/node-1/ws-1","type":"text"}]}})";
  // All five 401 cases expect this one body, so a caller cannot tell a missing token from an
  // unknown or a revoked one.
  const std::string unauthorized(mcp::kNotFromLiveRun);
  // A missing or dead secret gives 401; a wrong host, an origin or another run's node gives 403
  // even with a live secret. The Host must carry the server's own port, so plain "localhost"
  // fails, and an Origin is refused even when it is the server's own address.
  const std::vector<Case> cases = {
      {"live secret", {"-H", "Authorization: Bearer " + secret}, "", 200, ok},
      {"scheme in lower case", {"-H", "Authorization: bearer " + secret}, "", 200, ok},
      {"no authorization", {}, "", 401, unauthorized},
      {"other scheme", {"-H", "Authorization: Basic " + secret}, "", 401, unauthorized},
      {"no token", {"-H", "Authorization: Bearer"}, "", 401, unauthorized},
      {"unknown token", {"-H", "Authorization: Bearer qbmcp_" + std::string(64, '0')}, "", 401, unauthorized},
      {"revoked token", {"-H", "Authorization: Bearer " + revoked}, "", 401, unauthorized},
      {"own node in the query", {"-H", "Authorization: Bearer " + secret}, "?quillbay_node_id=node-1", 200, ok},
      {"own node after a blank one", {"-H", "Authorization: Bearer " + secret}, "?x=1&node_id=&quillbay_node_id=node-1", 200, ok},
      {"another node in the query", {"-H", "Authorization: Bearer " + secret}, "?quillbay_node_id=node-2", 403,
       std::string(mcp::kForeignNode)},
      {"another node by its short key", {"-H", "Authorization: Bearer " + secret}, "?node_id=node-2", 403,
       std::string(mcp::kForeignNode)},
      {"localhost", {"-H", "Authorization: Bearer " + secret, "-H", "Host: localhost:" + port()}, "", 200, ok},
      {"v6 loopback", {"-H", "Authorization: Bearer " + secret, "-H", "Host: [::1]:" + port()}, "", 200, ok},
      {"another port", {"-H", "Authorization: Bearer " + secret, "-H", "Host: 127.0.0.1:1"}, "", 403,
       std::string(mcp::kForeignHost)},
      {"a rebound name", {"-H", "Authorization: Bearer " + secret, "-H", "Host: attacker.example:" + port()}, "", 403,
       std::string(mcp::kForeignHost)},
      {"no port", {"-H", "Authorization: Bearer " + secret, "-H", "Host: localhost"}, "", 403, std::string(mcp::kForeignHost)},
      {"an origin", {"-H", "Authorization: Bearer " + secret, "-H", "Origin: http://127.0.0.1:" + port()}, "", 403,
       std::string(mcp::kCrossOrigin)},
      {"a null origin", {"-H", "Authorization: Bearer " + secret, "-H", "Origin: null"}, "", 403, std::string(mcp::kCrossOrigin)},
  };
  // A running total, not reset between cases: it rises with each 200 and ends at 6. Checking it
  // after every case catches a call that was refused in its reply but ran the tool anyway.
  int expected_runs = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> options = {"-H", "Content-Type: application/json"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    HttpReply reply = curl(options, url() + c.query, kCall);
    EXPECT_EQ(reply.status, c.status) << reply.error;
    EXPECT_EQ(reply.body, c.body);
    // count() comes first because operator[] on a missing key would add it. The challenge header
    // has to be there on a 401 and absent on 200 and 403.
    EXPECT_EQ(reply.headers.count("www-authenticate") ? reply.headers["www-authenticate"] : "",
              c.status == 401 ? "Bearer" : "");
    if (c.status == 200) ++expected_runs;
    EXPECT_EQ(runs.load(), expected_runs) << "a refused call runs nothing";
  }
  // The event-stream probe is guarded the same way.
  EXPECT_EQ(curl({"-H", "Accept: text/event-stream"}, url()).status, 401);
}

// Sends hand-written requests so that doubled headers, and a request with no Host, reach the
// server exactly as spelled here.
TEST_F(McpAuthRequests, ARepeatedHostOrAuthorizationHeaderIsRefused) {
  const std::string body = R"({"id":1,"method":"initialize"})";
  // Each header in fields must bring its own "\r\n", since the next header follows directly.
  // Content-Length is taken from the body, so the two cannot drift apart.
  auto request = [&](const std::string& fields) {
    return "POST /mcp HTTP/1.1\r\n" + fields + "Content-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  };
  const std::string host = "Host: 127.0.0.1:" + port() + "\r\n";
  const std::string auth = "Authorization: Bearer " + own_secret() + "\r\n";
  // The control: the same request with one Host and one Authorization passes, so the refusals
  // below come from the changed headers alone.
  EXPECT_EQ(raw_status(raw_exchange(server->port(), request(host + auth))), 200);
  // The good value comes first in both doubled requests, so a server that read only the first one
  // would wrongly answer 200.
  EXPECT_EQ(raw_status(raw_exchange(server->port(), request(host + "Host: attacker.example:" + port() + "\r\n" + auth))), 403);
  EXPECT_EQ(raw_status(raw_exchange(server->port(), request(host + auth + "Authorization: Bearer other\r\n"))), 401);
  EXPECT_EQ(raw_status(raw_exchange(server->port(), request(auth))), 403) << "no Host at all";
}

TEST_F(McpAuthRequests, ToolsAreHandedTheCallerOfTheSecretOnly) {
  // A run without a workspace, which the tool reports as "-".
  const std::string other = issue("run-2", "node-2", std::nullopt);
  HttpReply reply = post(kCall, other, {}, "?quillbay_node_id=node-2");
  EXPECT_EQ(reply.body, R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"run-2/node-2/-","type":"text"}]}})");
  // Once the run's secret is revoked the same request is refused.
  context()->run_secrets().revoke("run-2");
  EXPECT_EQ(post(kCall, other, {}, "?quillbay_node_id=node-2").status, 401);
}

// Calls get_workspace_id directly on hand-built calls, with no server. A string "workspace_id" in
// the arguments wins, else the run's own workspace is used, else the call is refused.
TEST(McpAuthWorkspace, ToolsWorkInTheNamedWorkspaceElseTheCallerRuns) {
  test_support::TempDir dir;
  app::AppHandle app = test_support::make_test_app(dir / "app");
  // The page's default workspace never decides a tool's workspace.
  ASSERT_TRUE(app.try_state<app::McpContext>()->set_workspace_id("ws-page"));
  struct Case {
    std::string name;
    std::optional<std::string> own;
    std::optional<Json> arguments;
    std::expected<std::string, mcp::PendingError> expected;
  };
  auto refused = [](const std::string& message) { return std::unexpected(mcp::PendingError{-32602, message}); };
  // An empty or blank name is still a string and is returned unchanged, while 42 or an array of
  // arguments falls back to "ws-1". The last two rows show that "ws-page" is used when the call
  // names it and not as a silent default.
  const std::vector<Case> cases = {
      {"own workspace", "ws-1", std::nullopt, "ws-1"},
      {"named and matching", "ws-1", Json{{"workspace_id", "ws-1"}}, "ws-1"},
      {"named another", "ws-1", Json{{"workspace_id", "ws-2"}}, "ws-2"},
      {"named empty, as given", "ws-1", Json{{"workspace_id", ""}}, ""},
      {"named blank, as given", "ws-1", Json{{"workspace_id", " "}}, " "},
      {"not a string counts as absent", "ws-1", Json{{"workspace_id", 42}}, "ws-1"},
      {"arguments not an object", "ws-1", Json::array({"ws-2"}), "ws-1"},
      {"run without a workspace", std::nullopt, std::nullopt, refused("Missing workspace_id")},
      {"run without a workspace naming one", std::nullopt, Json{{"workspace_id", "ws-page"}}, "ws-page"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mcp::ToolCall call{app, Json(1), "1", app::McpCaller{"run-1", "node-1", c.own}, "query_commits", c.arguments, {}};
    EXPECT_EQ(mcp::get_workspace_id(call), c.expected);
  }
}

}  // namespace
