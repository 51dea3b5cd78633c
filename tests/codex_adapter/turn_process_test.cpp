// Turns of the built adapter against the scripted fake app-server, for what the real one will not
// produce on demand: notifications while turn/start waits, an approval request mid-stream, deltas
// cut inside an escape, a reply without thread.id, a rejected resume, and the sign-in check.
#include <gtest/gtest.h>

#include <fstream>

#include "codex_adapter/adapter_run.h"
#include "codex_adapter/fake_app_server.h"
#include "common/json.h"
#include "support/run_command.h"

namespace {

using common::Json;
using fake_codex::reply;
using fake_codex::send;

// The account answer for tests about later steps: it names an account, so the sign-in check lets
// the run go on. The inner array holds the steps of one answer, nested as in turn/start's script
// below.
const Json kSignedIn = {{fake_codex::reply({{"account", {{"type", "apiKey"}}}, {"requiresOpenaiAuth", true}})}};

using fake_codex::notification;

AdapterRun adapter(std::vector<std::string> args, const std::map<std::string, std::string>& env = {}) {
  // Inserted at the front, so the caller's options and the prompt, which comes last, keep their
  // places after the adapter's own switches.
  args.insert(args.begin(), {QB_APP_PATH, "--quillbay-codex-adapter", "--quillbay-managed-codex-bin", fake_codex::program()});
  auto run = test_support::run_command(args, "", env);
  std::vector<std::string> lines;
  // Only text that ends in a newline becomes a line: "a\nb\nc" gives "a" and "b", and the
  // unfinished "c" is dropped.
  for (size_t start = 0, nl; (nl = run.out.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(run.out.substr(start, nl - start));
  return AdapterRun::of(run.exit_code, lines, run.err);
}

// The params of the logged requests of a method, in order.
std::vector<Json> logged(const fake_codex::Session& session, const std::string& method) {
  std::vector<Json> out;
  for (const auto& line : session.log_lines()) {
    auto parsed = common::parse_json(line);
    // The log also holds lines that are no requests, such as the answer to an approval; without a
    // method they read as "" and drop out. is_object comes first because value() throws on a Json
    // that is no object.
    if (parsed && parsed->is_object() && parsed->value("method", "") == method) out.push_back((*parsed)["params"]);
  }
  return out;
}

TEST(TurnProcess, QueuedNotificationsComeFirstAndApprovalsAreAnswered) {
  const Json delta_params = {{"threadId", "T"}, {"turnId", "U"}, {"itemId", "m1"}};
  auto delta = [&](const std::string& text) {
    Json params = delta_params;
    // The text is a raw piece of the message's own JSON. Writing the notification escapes it once
    // more, so a trailing backslash reaches the adapter as part of the delta.
    params["delta"] = text;
    return notification("item/agentMessage/delta", params);
  };
  // Two notifications go out before turn/start's reply, so they arrive while the adapter still
  // waits for it. The approval request carries an id of its own, and await_line stands between it
  // and the deltas, so its answer is due in the middle of the turn.
  fake_codex::Session session(Json{
      {"account/read", kSignedIn},
      {"thread/start", {{reply({{"thread", {{"id", "T"}}}})}}},
      {"turn/start",
       Json::array({Json::array({notification("warning", {{"message", "unknown model"}}),
         notification("turn/started", {{"turn", {{"id", "U"}}}}),
         reply({{"turn", {{"id", "U"}}}}),
         send({{"id", 99}, {"method", "item/commandExecution/requestApproval"}, {"params", {{"itemId", "c1"}}}}),
         Json{{"await_line", true}},
         delta(R"({"final_response":"a\)"),
         delta(R"(nb\u00)"),
         delta(R"(e9"})"),
         notification("item/completed", {{"item", {{"type", "agentMessage"}, {"id", "m1"}, {"text", R"({"final_response":"a\nbé"})"}}}}),
         notification("turn/completed", {{"turn", {{"id", "U"}, {"status", "completed"}}}})})})}});
  // Both options decide expectations below: the model is why no output schema is sent, the
  // permission mode why the approval is declined.
  AdapterRun run = adapter({"--model", "gpt-image-2", "--permission-mode", "fully-isolated", "hi"});
  ASSERT_EQ(run.exit_code, 0) << run.dump();

  EXPECT_EQ(run.first("trace:first_provider_event")["details"], (Json{{"method", "warning"}}));
  // The search starts at the turn_input_prepared line, so a provider_meta printed earlier, before
  // the turn, is not taken for the turn's own.
  const size_t turn_meta = run.find("provider_meta", run.find("trace:turn_input_prepared"));
  EXPECT_EQ(run.lines[turn_meta]["meta"], (Json{{"provider_turn_id", "U"}})) << "turn/started queued during turn/start";
  std::vector<std::string> deltas;
  for (const Json& line : run.all("message_delta")) deltas.push_back(line["delta"]);
  EXPECT_EQ(deltas, (std::vector<std::string>{"a", "\nb", "é"}));
  EXPECT_EQ(run.lines.back()["final_content"], "a\nbé");

  // The approval got its answer and no event line; this mode declines.
  bool answered = false;
  // The whole line is compared, so the id must come back as the number 99 and the result must hold
  // the decision and nothing else.
  for (const auto& line : session.log_lines())
    if (line == R"({"id":99,"result":{"decision":"decline"}})") answered = true;
  EXPECT_TRUE(answered);
  EXPECT_FALSE(run.has_content("requestApproval"));

  auto turn_start = logged(session, "turn/start");
  // Stops the test before the [0] reads below if no turn was started, and shows that one prompt
  // starts one turn.
  ASSERT_EQ(turn_start.size(), 1u);
  EXPECT_FALSE(turn_start[0].contains("outputSchema")) << "an image model gets no output schema";
  EXPECT_EQ(turn_start[0]["input"], (Json{{{"text", "hi"}, {"type", "text"}}}));
  EXPECT_EQ(turn_start[0]["sandboxPolicy"]["type"], "workspaceWrite");
  // The same sandbox is spelled in two ways: a camel-case type inside a policy object for
  // turn/start, a plain hyphenated string for thread/start.
  EXPECT_EQ(logged(session, "thread/start")[0]["sandbox"], "workspace-write");
}

TEST(TurnProcess, ThreadRequestsThatFailEndTheRun) {
  {
    fake_codex::Session session(Json{{"account/read", kSignedIn}, {"thread/start", {{reply({{"thread", {{"name", "x"}}}})}}}});
    AdapterRun run = adapter({"hi"});
    EXPECT_EQ(run.exit_code, 1);
    // The error is read from the line before the last. With fewer than two lines, size() - 2 would
    // wrap around to a huge index, so the assertion has to stop the test first.
    ASSERT_GE(run.lines.size(), 2u);
    EXPECT_EQ(run.lines[run.lines.size() - 2]["content"],
              R"(Codex adapter failed: Codex response did not include thread.id: {"thread":{"name":"x"}})");
    EXPECT_EQ(run.lines[run.lines.size() - 2]["provider_error_code"], "codex_protocol_error");
    EXPECT_TRUE(logged(session, "turn/start").empty());
  }
  {
    // The error answer is written out with send, with "$id" in the place of the request's id,
    // because reply is given a result.
    fake_codex::Session session(Json{{"account/read", kSignedIn},
                                     {"thread/resume", {{send({{"id", "$id"}, {"error", {{"code", -1}, {"message", "no rollout found"}}}})}}}});
    AdapterRun run = adapter({"--provider-thread-strategy", "resume", "--provider-thread-id", "OLD", "hi"});
    EXPECT_EQ(run.exit_code, 1);
    ASSERT_GE(run.lines.size(), 2u);
    EXPECT_EQ(run.lines[run.lines.size() - 2]["content"], "Codex adapter failed: Codex app-server thread/resume failed: no rollout found");
    EXPECT_EQ(run.lines[run.lines.size() - 2]["provider_error_code"], "codex_jsonrpc_error");
    // The rejected id "OLD" must not be reported as the provider's thread.
    EXPECT_TRUE(run.all("provider_meta").empty());
    EXPECT_TRUE(logged(session, "thread/start").empty()) << "no fallback to a fresh thread";
  }
}

TEST(TurnProcess, SignInCheck) {
  struct Case {
    const char* what;
    Json account_reply;
    std::map<std::string, std::string> env;
    bool auth_file;
    bool probe_runs;
    const char* error_code;  // codex_protocol_error: the check passed and the (unscripted) thread request failed
  } cases[] = {
      {"no requires member, no account", Json::object(), {}, false, true, "codex_auth_missing"},
      {"signed in per output, but the probe failed", {{"account", nullptr}, {"requiresOpenaiAuth", true}},
       {{"FAKE_LOGIN_OUTPUT", "Logged in using an API key"}, {"FAKE_LOGIN_EXIT", "1"}}, true, true, "codex_auth_missing"},
      {"signed in per probe", {{"account", nullptr}}, {{"FAKE_LOGIN_OUTPUT", "Logged in using ChatGPT"}, {"FAKE_LOGIN_EXIT", "0"}}, false, true,
       "codex_protocol_error"},
      {"not required", {{"account", nullptr}, {"requiresOpenaiAuth", false}}, {}, false, false, "codex_protocol_error"},
      {"an account", {{"account", {{"type", "chatgpt"}, {"planType", "pro"}, {"email", "x@y"}}}, {"requires_openai_auth", true}}, {}, false,
       false, "codex_protocol_error"},
  };
  // The probe is expected only where a sign-in is required and the reply names no account. Its
  // output counts only together with exit code 0: the second case prints a login but exits with 1,
  // and is refused although auth.json exists.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake_codex::Session session(Json{{"account/read", {{reply(c.account_reply)}}}});
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // adapter starts.
    if (c.auth_file) std::ofstream(session.home() / "auth.json") << "{}";
    AdapterRun run = adapter({"hi"}, c.env);
    // Passing the check also ends in 1, as no thread request is scripted; only the error code
    // below tells the two outcomes apart.
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.all("trace:codex_login_status_probe").size(), c.probe_runs ? 1u : 0u) << run.dump();
    ASSERT_GE(run.lines.size(), 2u);
    const Json error = run.lines[run.lines.size() - 2];
    EXPECT_EQ(error["provider_error_code"], c.error_code) << run.dump();
    if (std::string(c.error_code) == "codex_auth_missing") {
      const std::string home = session.home().string();
      EXPECT_NE(error["content"].get<std::string>().find("CODEX_HOME is " + home + ", and " + home + "/auth.json is " +
                                                        (c.auth_file ? "present" : "missing") + "."),
                std::string::npos)
          << error["content"];
      EXPECT_TRUE(logged(session, "thread/start").empty());
    }
  }
  fake_codex::Session session(Json{{"account/read", {{reply({{"account", {{"type", "chatgpt"}, {"planType", "pro"}, {"email", "x@y"}}}})}}}});
  AdapterRun run = adapter({"hi"});
  // The details are compared whole, so one more member in the account would fail the test. The
  // reply leaves requiresOpenaiAuth out, and it is reported as true.
  EXPECT_EQ(run.first("trace:codex_account_read")["details"],
            (Json{{"account", {{"planType", "pro"}, {"type", "chatgpt"}}}, {"requiresOpenaiAuth", true}}))
      << "the account is reported without its e-mail address";
}

}  // namespace
