// The JSON-RPC client against the scripted fake app-server: framing, the reply match, the pending
// queue, server requests answered mid-request, and every failure text.
#include "codex_adapter/jsonrpc_client.h"

#include <gtest/gtest.h>

#include <future>

#include "codex_adapter/app_server.h"
#include "codex_adapter/fake_app_server.h"
#include "common/file_io.h"
#include "common/ids.h"
#include "support/eventually.h"
#include "support/syscall_refusal.h"
#include "support/process_probe.h"
#include "support/temp_dir.h"

namespace codex_adapter {
namespace {

using common::Json;
using fake_codex::raw;
using fake_codex::reply;
using fake_codex::send;

// Runs the JSON-RPC client against a live child process and checks both ends: what a call returns,
// and what the child read. Most tests hold a fake_codex::Session whose script maps a method name
// to the actions played for each call, then go through start(), which launches the fake with the
// settings built here. The session comes first in those tests, because the home is taken from
// CODEX_HOME at the moment of the launch. Its log holds the argument list, the two handshake
// messages, then requests and answers in the order they were read. The last two tests put a plain
// shell behind the writer instead, to control when the pipe is read.
AppServerLaunch fake_launch(ApprovalAnswer approvals = ApprovalAnswer::accept) {
  AppServerLaunch launch;
  launch.codex_bin = fake_codex::program();
  launch.cwd = ".";
  launch.codex_home = std::getenv("CODEX_HOME");
  launch.client_name = "quillbay_codex_limits";
  launch.client_title = "Quillbay Codex Limits";
  launch.approvals = approvals;
  return launch;
}

// A failed launch is recorded without stopping the test and gives a null pointer, so callers need
// ASSERT_TRUE(client) before the first use. The streamed text is evaluated only on failure, so
// error() is not touched after a good launch.
std::unique_ptr<JsonRpcClient> start(ApprovalAnswer approvals = ApprovalAnswer::accept) {
  auto client = start_codex_app_server(fake_launch(approvals));
  EXPECT_TRUE(client) << client.error().message;
  return client ? std::move(*client) : nullptr;
}

TEST(JsonRpcClient, HandshakeAndRequestFramingCarryNoJsonrpcMemberAndUuidIds) {
  fake_codex::Session session(common::Json{{"probe/echo", {{reply({{"ok", true}})}}}});
  auto client = start();
  ASSERT_TRUE(client);
  // The members are given as b, a and expected in the log as a, b: the Json object sorts its keys,
  // so the order in the source does not matter.
  auto result = client->request("probe/echo", Json{{"b", 1}, {"a", 2}});
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(*result, (Json{{"ok", true}}));
  // The client goes before the log is read, so it can add nothing more to the lines counted next.
  client.reset();

  auto lines = session.log_lines();
  // The argument list, the initialize request, the initialized notification and probe/echo make
  // four, so the count also shows that nothing else was sent.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], R"(["app-server", "--listen", "stdio://"])");  // no auth.json, no MCP: no overrides
  Json init = Json::parse(lines[1]);
  EXPECT_TRUE(common::is_uuid_text(init["id"].get<std::string>()));
  EXPECT_FALSE(init.contains("jsonrpc"));
  // fake_launch sets only the name and title. The version and the capability come from the code
  // under test, so this literal has to change together with them.
  EXPECT_EQ(init["params"], (Json{{"capabilities", {{"experimentalApi", true}}},
                                  {"clientInfo", {{"name", "quillbay_codex_limits"}, {"title", "Quillbay Codex Limits"}, {"version", "0.3.4"}}}}));
  EXPECT_EQ(lines[2], R"({"method":"initialized","params":{}})");
  Json request = Json::parse(lines[3]);
  EXPECT_NE(request["id"], init["id"]);
  // Comparing the whole line fixes the compact form, the member order and the absence of further
  // members. The id differs on each run, so it is taken from the parsed line.
  EXPECT_EQ(lines[3], R"({"id":")" + request["id"].get<std::string>() + R"(","method":"probe/echo","params":{"a":2,"b":1}})");
}

// Ten messages come before the reply, and none of them may end the request. The two results with
// foreign ids and the array are dropped, the three notifications are queued, and the four server
// requests are answered at once.
TEST(JsonRpcClient, KeepsNotificationsInOrderAndAnswersServerRequestsBeforeTheReply) {
  fake_codex::Session session(common::Json{{"probe/busy",
                                {{send({{"id", 7}, {"result", "numeric id is not ours"}}),
                                  send({{"id", "other"}, {"result", "another id"}}),
                                  send({{"method", "first/note"}, {"params", {{"n", 1}}}}),
                                  send({{"method", "second/note"}}),
                                  send({{"method", "third/note"}, {"params", nullptr}}),
                                  send({{"id", 41}, {"method", "item/commandExecution/requestApproval"}, {"params", {}}}),
                                  send({{"id", "e1"}, {"method", "mcpServer/elicitation/request"}, {"params", {{"mode", "url"}}}}),
                                  send({{"id", "e2"}, {"method", "mcpServer/elicitation/request"}, {"params", {{"mode", "form"}}}}),
                                  send({{"id", "u"}, {"method", "some/unknown"}}),
                                  send(Json::array({1, 2})),
                                  reply("done")}}}});
  auto client = start();
  ASSERT_TRUE(client);
  auto result = client->request("probe/busy", Json::object());
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(*result, "done");
  EXPECT_EQ(client->take_pending(), (JsonRpcNotification{"first/note", {{"n", 1}}}));
  // A notification without params is given an empty object, while an explicit null, as in the
  // third one, stays null.
  EXPECT_EQ(client->take_pending(), (JsonRpcNotification{"second/note", Json::object()}));
  EXPECT_EQ(client->take_pending(), (JsonRpcNotification{"third/note", nullptr}));
  // An empty queue here shows that neither the foreign results nor the server requests were kept
  // as notifications.
  EXPECT_FALSE(client->take_pending());
  // The fake reads in order: once it answers this, it has read every answer written before.
  ASSERT_TRUE(client->request("probe/sync", Json::object()));
  client.reset();

  auto lines = session.log_lines();
  ASSERT_EQ(lines.size(), 9u);
  // The id goes back with the type it came with: the number 41, not the string "41".
  EXPECT_EQ(lines[4], R"({"id":41,"result":{"decision":"accept"}})");
  // The content depends on the mode of the elicitation: null for "url", an empty object for
  // "form".
  EXPECT_EQ(lines[5], R"({"id":"e1","result":{"action":"accept","content":null}})");
  EXPECT_EQ(lines[6], R"({"id":"e2","result":{"action":"accept","content":{}}})");
  // An unknown method still gets a result, an empty one, under its own id.
  EXPECT_EQ(lines[7], R"({"id":"u","result":{}})");
}

// Covers the choice in two steps: first the mapping from a mode name to an answer, then a client
// launched with decline, which must give that answer for commands and file changes alike.
TEST(JsonRpcClient, DeclinesApprovalsWhenTheTurnKeepsTheAgentInItsWorktree) {
  EXPECT_EQ(approval_answer_for("safe-write"), ApprovalAnswer::decline);
  EXPECT_EQ(approval_answer_for("fully-isolated"), ApprovalAnswer::decline);
  EXPECT_EQ(approval_answer_for("full-access"), ApprovalAnswer::accept);
  // With no mode given the answer is accept, the same as for full access.
  EXPECT_EQ(approval_answer_for(std::nullopt), ApprovalAnswer::accept);

  fake_codex::Session session(common::Json{{"probe/ask",
                                {{send({{"id", "c"}, {"method", "item/commandExecution/requestApproval"}, {"params", {}}}),
                                  send({{"id", "f"}, {"method", "item/fileChange/requestApproval"}, {"params", {}}}),
                                  reply(nullptr)}}}});
  auto client = start(ApprovalAnswer::decline);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->request("probe/ask", Json::object()));
  // As in the test above, the reply to this shows that both answers have been read before the
  // client goes.
  ASSERT_TRUE(client->request("probe/sync", Json::object()));
  client.reset();
  auto lines = session.log_lines();
  // Four lines up to probe/ask, two answers and probe/sync make seven.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[4], R"({"id":"c","result":{"decision":"decline"}})");
  EXPECT_EQ(lines[5], R"({"id":"f","result":{"decision":"decline"}})");
}

TEST(JsonRpcClient, ReplyShapesAndBadLines) {
  struct Case {
    const char* name;
    Json actions;
    std::optional<Json> result;  // none: fails with code and message
    std::string code;
    // Left empty for a failing row whose exact text is not compared; the loop then checks the code
    // alone.
    std::string message;
  };
  // An error member decides by being present, even when it is null or stands beside a result; with
  // neither member the result is null. The failure text takes error.message where there is one and
  // otherwise the compact JSON of the error, so {"code":-1} appears as it is and a bare string
  // keeps its quotes.
  const std::vector<Case> cases = {
      {"neither error nor result", Json::array({send({{"id", "$id"}})}), Json(nullptr), "", ""},
      {"error null", Json::array({send({{"id", "$id"}, {"error", nullptr}, {"result", 1}})}), std::nullopt,
       "codex_jsonrpc_error", "Codex app-server probe/x failed: null"},
      {"error with message", Json::array({send({{"id", "$id"}, {"error", {{"code", -1}, {"message", "no way"}}}, {"result", 1}})}),
       std::nullopt, "codex_jsonrpc_error", "Codex app-server probe/x failed: no way"},
      {"error without message", Json::array({send({{"id", "$id"}, {"error", {{"code", -1}}}})}), std::nullopt,
       "codex_jsonrpc_error", "Codex app-server probe/x failed: {\"code\":-1}"},
      {"bare string error", Json::array({send({{"id", "$id"}, {"error", "bad"}}) }), std::nullopt, "codex_jsonrpc_error",
       "Codex app-server probe/x failed: \"bad\""},
      {"blank line", Json::array({raw("\n")}), std::nullopt, "codex_protocol_error", ""},
      {"invalid line", Json::array({raw("{oops\n")}), std::nullopt, "codex_protocol_error", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row has its own session and client, so a stream broken by one bad line cannot affect
    // the next row. The outer array has one entry per call, here the actions for a single call.
    fake_codex::Session session(common::Json{{"probe/x", Json::array({c.actions})}});
    auto client = start();
    ASSERT_TRUE(client);
    auto result = client->request("probe/x", Json::object());
    if (c.result) {
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ(*result, *c.result);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().code, c.code);
      // The rows with bad lines carry the JSON parser's wording, so their text is left to the
      // tests below.
      if (!c.message.empty()) {
        EXPECT_EQ(result.error().message, c.message);
      }
    }
  }
}

TEST(JsonRpcClient, ABadLineShowsTheParserErrorAndTheQuotedLine) {
  fake_codex::Session session(common::Json{{"probe/x", {{raw("{oops\n")}}}});
  auto client = start();
  ASSERT_TRUE(client);
  auto result = client->request("probe/x", Json::object());
  ASSERT_FALSE(result);
  // The middle of the message is the parser's own text, so only the fixed beginning and the quoted
  // line at the end are compared.
  EXPECT_TRUE(result.error().message.starts_with("Invalid Codex app-server JSON-RPC line: ")) << result.error().message;
  // The line is quoted as a JSON string, its newline included, which is why the text ends in a
  // backslash and an n rather than a real line break.
  EXPECT_TRUE(result.error().message.ends_with(": \"{oops\\n\"")) << result.error().message;
}

// However long the bad line, the error quotes only its beginning.
TEST(JsonRpcClient, ABadLongLineIsQuotedByItsBeginningOnly) {
  fake_codex::Session session(common::Json{{"probe/x", {{raw("{" + std::string(100000, 'x') + "\n")}}}});
  auto client = start();
  ASSERT_TRUE(client);
  auto result = client->request("probe/x", Json::object());
  ASSERT_FALSE(result);
  const std::string& message = result.error().message;
  // Failure output is cut to 300 characters throughout, so that a message which did carry the
  // whole line would not flood the test log.
  EXPECT_TRUE(message.starts_with("Invalid Codex app-server JSON-RPC line: ")) << message.substr(0, 300);
  EXPECT_LT(message.size(), 1000u) << message.substr(0, 300);
  // Together with the limit above this gives a range: at least the brace and 150 letters are
  // quoted, yet the message stays under 1000 bytes.
  EXPECT_NE(message.find("\"{" + std::string(150, 'x')), std::string::npos) << message.substr(0, 300);
  // The ellipsis marks the cut, and it is the last thing in the message.
  EXPECT_TRUE(message.ends_with("\u2026")) << message.substr(0, 300);
}

TEST(JsonRpcClient, ALineWithInvalidUtf8IsDecodedNotDropped) {
  fake_codex::Session session(common::Json{{"probe/x", // U+00FF written as latin-1: the single byte 0xFF, invalid UTF-8.
                                            {{{{"raw", "{\"method\":\"note\",\"params\":\"a\xC3\xBF" "b\"}\n"}, {"raw_bytes", true}},
                                            reply(1)}}}});
  auto client = start();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->request("probe/x", Json::object()));
  auto note = client->take_pending();
  ASSERT_TRUE(note);
  // The bad byte becomes U+FFFD, the bytes EF BF BD, and the text around it survives. The literal
  // is split because b is a hex digit and would otherwise be read as part of the escape.
  EXPECT_EQ(note->params, "a\xEF\xBF\xBD" "b");
}

TEST(JsonRpcClient, TheEndOfOutputShowsTheLast40StderrLinesOldestFirst) {
  for (int written : {100, 500}) {
    SCOPED_TRACE(written);
    fake_codex::Session session(common::Json{{"probe/x", {{{{"stderr", written}}, {{"exit", 0}}}}}});
    auto client = start();
    ASSERT_TRUE(client);
    auto result = client->request("probe/x", Json::object());
    ASSERT_FALSE(result);
    std::string expected = "Codex app-server closed stdout. stderr_tail=";
    // With 100 lines written this lists 61 to 100, with a line break before each one but the
    // first.
    for (int i = written - 39; i <= written; ++i)
      expected += (i > written - 39 ? "\n" : "") + std::string("stderr line ") + std::to_string(i);
    // The code and the whole text are compared. The fake exits with 0 here, so a clean exit during
    // a request is a failure too.
    EXPECT_EQ(result.error(), AdapterError::make("codex_transport_closed", expected));
    auto tail = client->stderr_tail();
    // The tail the client keeps has its own limit, kStderrTailLines, separate from the 40 lines
    // put in the message.
    ASSERT_EQ(tail.size(), std::min<size_t>(written, kStderrTailLines));
    // Checks that the oldest lines are the ones dropped: if n lines remain, the first must be
    // number written - n + 1.
    EXPECT_EQ(tail.front(), "stderr line " + std::to_string(written - static_cast<int>(tail.size()) + 1));
  }
}

// Standard error keeps only lines that are valid UTF-8 (standard output decodes them, above); the
// bad line is U+00FF U+00FE written as latin-1, the bytes 0xFF 0xFE.
TEST(JsonRpcClient, AStderrLineWithInvalidUtf8IsSkipped) {
  fake_codex::Session session(common::Json{
      {"probe/x", {{{{"raw_stderr", "good one\nbad \xC3\xBF\xC3\xBE line\ngood two\n"}, {"raw_bytes", true}}, {{"exit", 0}}}}}});
  auto client = start();
  ASSERT_TRUE(client);
  auto result = client->request("probe/x", Json::object());
  ASSERT_FALSE(result);
  // The skipped line leaves no gap: the two good ones are joined by a single line break.
  EXPECT_EQ(result.error().message, "Codex app-server closed stdout. stderr_tail=good one\ngood two");
  EXPECT_EQ(client->stderr_tail(), (std::vector<std::string>{"good one", "good two"}));
}

TEST(JsonRpcClient, TheEndOfOutputWithoutStderrLeavesTheTailEmptyAndLaterWritesFail) {
  fake_codex::Session session(common::Json{{"probe/x", {{{{"exit", 3}}}}}});
  auto client = start();
  ASSERT_TRUE(client);
  auto result = client->request("probe/x", Json::object());
  ASSERT_FALSE(result);
  // The label stays with nothing after it, and the exit status 3 is not mentioned.
  EXPECT_EQ(result.error().message, "Codex app-server closed stdout. stderr_tail=");
  // Once the output has ended, a write fails with the same code as the request did but with a text
  // of its own, of which only the fixed beginning is compared.
  auto written = client->notify("late", Json::object());
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code, "codex_transport_closed");
  EXPECT_TRUE(written.error().message.starts_with("Could not write to Codex app-server: ")) << written.error().message;
}

// A steer behind long writes that the app-server has not taken answers within its bound, with the
// time-out's text: behind a long write queued past the queue's bound, and behind a second one that
// waits for room while it holds the writer. It leaves nothing of itself in the stream, and the long
// writes arrive whole and in order once the app-server reads (it reads nothing until told).
TEST(JsonRpcClient, ASteerBehindALongWriteAnswersWithinItsBound) {
  using namespace std::chrono_literals;
  test_support::TempDir dir;
  child_process::Command peer("/bin/sh");
  // The shell does not touch its input until the file "go" exists, so the pipe fills up and stays
  // full. Then cat takes its place and copies every byte to "read", where the stream can be
  // compared exactly.
  peer.args({"-c", "while [ ! -e '" + (dir / "go").string() + "' ]; do sleep 0.05; done; exec cat > '" + (dir / "read").string() + "'"});
  auto client = JsonRpcClient::spawn(std::move(peer), ApprovalAnswer::accept);
  ASSERT_TRUE(client) << client.error();
  auto writer = (*client)->writer();
  // 20 MiB of one letter and 1 MiB of another: both far more than an unread pipe takes, and
  // different, so mixed or reordered bytes would show.
  const std::string first = R"({"method":"long/one","params":")" + std::string(20u << 20, 'a') + "\"}\n";
  const std::string second = R"({"method":"long/two","params":")" + std::string(1u << 20, 'b') + "\"}\n";
  const Json steer = {{"id", "s"}, {"method", "turn/steer"}, {"params", Json::object()}};
  const std::string timed_out = "Could not write to Codex app-server: Timed out writing to Codex app-server stdin";

  ASSERT_TRUE(writer->write_line(first));  // alone past the queue's bound: it goes once nothing else waits
  auto steered = writer->write_within(steer, 200ms);
  ASSERT_FALSE(steered);
  EXPECT_EQ(steered.error().message, timed_out);

  // The second long write mostly takes the writer first (at once when its thread runs).
  std::promise<void> second_running;
  // The thread moves from its own copy of the line, which is why the lambda is mutable; second
  // itself must stay whole for the comparison at the end.
  auto waiting = std::async(std::launch::async, [&, line = second] mutable {
    second_running.set_value();
    return writer->write_line(std::move(line));
  });
  // This shows only that the thread has started, not that it already holds the writer. The steer
  // must time out in either order.
  second_running.get_future().wait();
  auto behind = std::async(std::launch::async, [&] { return writer->write_within(steer, 200ms); });
  // A bounded wait instead of get(): if the steer were stuck behind the long write, get() would
  // never return, because the peer has not been told to read yet.
  const bool answered = behind.wait_for(test_support::kPatience) == std::future_status::ready;
  // The peer is released before the assertion. A failed ASSERT leaves the test, and the futures
  // from std::async wait for their threads on destruction, which could hang while nothing reads
  // the pipe.
  std::ofstream(dir / "go").close();
  ASSERT_TRUE(answered) << "the steer waited for the long write to go";
  steered = behind.get();
  ASSERT_FALSE(steered);
  EXPECT_EQ(steered.error().message, timed_out);

  ASSERT_TRUE(waiting.get());
  // The file may not exist yet; with an error code file_size then returns a huge value instead of
  // throwing, so the check is simply tried again.
  EXPECT_TRUE(test_support::eventually([&] {
    std::error_code ec;
    return std::filesystem::file_size(dir / "read", ec) == first.size() + second.size();
  }));
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both texts, some 21 MiB each, on
  // failure.
  EXPECT_TRUE(common::read_file_bytes(dir / "read").value_or("") == first + second) << "the long lines arrived changed";
}

// Where the app-server's pipe cannot be grown (the user's pipe pages used up), a steer longer than
// the pipe is never begun, though the app-server reads: it answers with the time-out, and the
// app-server reads the steer after it alone, whole.
TEST(JsonRpcClient, ASteerThePipeCannotBeGrownForIsNeverBegun) {
  using namespace std::chrono_literals;
  constexpr size_t kLong = 200u << 10;  // past a pipe's first 64 KiB
  // The pipe would have to hold 204,800 letters and the JSON around them, for which 1 KiB is
  // allowed. With a lower limit it could not grow that far anyway, and the refusal would prove
  // nothing.
  if (test_support::pipe_max_size() < kLong + (1u << 10)) GTEST_SKIP() << "pipes cannot be made that large here";
  test_support::TempDir dir;
  // A failed ASSERT inside leaves only this lambda, not the test. The returned flag tells whether
  // the body ran under the refusal at all.
  const bool ran = test_support::with_pipe_growth_refused([&] {
    child_process::Command peer("/bin/sh");
    peer.args({"-c", "exec cat > '" + (dir / "read").string() + "'"});
    auto client = JsonRpcClient::spawn(std::move(peer), ApprovalAnswer::accept);
    ASSERT_TRUE(client) << client.error();
    auto writer = (*client)->writer();
    const Json long_steer = {{"id", "s1"}, {"method", "turn/steer"}, {"params", {{"text", std::string(kLong, 'a')}}}};
    auto refused = writer->write_within(long_steer, 300ms);
    ASSERT_FALSE(refused) << "the steer went although the pipe could not hold it";
    EXPECT_EQ(refused.error().message,
              "Could not write to Codex app-server: Timed out writing to Codex app-server stdin");
    const Json steer = {{"id", "s2"}, {"method", "turn/steer"}, {"params", Json::object()}};
    ASSERT_TRUE(writer->write_within(steer, test_support::kPatience));
    const std::string expected = common::to_compact(steer) + "\n";
    // At least, not exactly, the expected size: if part of the long steer had gone out, the file
    // would be longer, and the comparison below should report that rather than the wait running
    // out.
    EXPECT_TRUE(test_support::eventually([&] {
      std::error_code ec;
      return std::filesystem::file_size(dir / "read", ec) >= expected.size();
    }));
    EXPECT_EQ(common::read_file_bytes(dir / "read").value_or(""), expected);
  });
  if (!ran) GTEST_SKIP() << "no seccomp filter here";
}

}  // namespace
}  // namespace codex_adapter
