// The Claude adapter script run by the managed node of the real archives, with the real Claude agent SDK
// and its native executable, against a loopback Messages API stand-in.
#include <gtest/gtest.h>

#include <fstream>

#include "scripts/catalog_record_check.h"
#include "scripts/model_server.h"
#include "scripts/script_harness.h"

namespace {

namespace fs = std::filesystem;
using model_server::Reply;
using model_server::Request;
using nlohmann::json;
using script_harness::ScriptChild;

constexpr const char* kKey = "sk-ant-test-9f8e7d6c5b4a39281706";

// Routes the requests the Claude CLI makes besides the turn's own: token counts, non-streamed calls
// and the run label; everything else goes to the test's script.
model_server::Handler claude_mock(std::function<Reply(const Request&)> turn) {
  return [turn](const Request& r) -> Reply {
    if (r.path.rfind("/v1/messages", 0) != 0 || r.path.find("count_tokens") != std::string::npos)
      return {200, "application/json", R"({"input_tokens":3})"};
    if (r.raw_body.find("short label") != std::string::npos) return model_server::messages_text("Mock label");
    if (!r.body.is_object() || !r.body.value("stream", false))
      return {200, "application/json",
              R"({"id":"msg_x","type":"message","role":"assistant","model":"mock","content":[{"type":"text","text":"ok"}],"stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":1,"output_tokens":1}})"};
    return turn(r);
  };
}

bool has_tool_result(const Request& r) { return r.raw_body.find("\"tool_result\"") != std::string::npos; }

class ClaudeAdapter : public ::testing::Test {
 protected:
  static inline fs::path node, sdk;
  static inline std::string skip, failure;

  static void SetUpTestSuite() {
    node = script_harness::real_install("node", &skip, &failure);
    if (skip.empty() && failure.empty()) sdk = script_harness::real_install("claude-sdk", &skip, &failure);
  }
  void SetUp() override {
    if (!skip.empty()) GTEST_SKIP() << skip;
    ASSERT_TRUE(failure.empty()) << failure;
    fs::create_directories(tmp / "home/.claude");
    fs::create_directories(tmp / "work");
    // A login of the user's own that the adapter must never fall back to.
    std::ofstream(tmp / "home/.claude/.credentials.json") << R"({"claudeAiOauth":{"accessToken":"sk-ant-oat01-users-own-login-token"}})";
  }

  // Starts the staged adapter; prompt_file stages ai-label-prompt.txt beside it.
  std::unique_ptr<ScriptChild> start(const std::vector<std::string>& args, const std::string& base_url, bool with_key = true,
                                     bool prompt_file = true) {
    fs::path script = script_harness::stage_script(tmp / "stage", "claude-agent-sdk-adapter.mjs", sdk);
    if (prompt_file) fs::copy_file(script_harness::script_source("ai-label-prompt.txt"), tmp / "stage/ai-label-prompt.txt", fs::copy_options::overwrite_existing);
    else fs::remove(tmp / "stage/ai-label-prompt.txt");
    std::vector<std::string> argv{(node / "bin/node").string(), script.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::map<std::string, std::optional<std::string>> env{
        {"HOME", (tmp / "home").string()},
        {"ANTHROPIC_BASE_URL", base_url},
        {"ANTHROPIC_API_KEY", with_key ? std::optional<std::string>(kKey) : std::nullopt},
        {"ANTHROPIC_AUTH_TOKEN", std::nullopt},
        {"CLAUDE_CODE_OAUTH_TOKEN", std::nullopt},
        {"CLAUDE_CONFIG_DIR", std::nullopt},
        {"QUILLBAY_MCP_URL", ""},
        {"IS_SANDBOX", "1"},  // the CLI refuses bypassPermissions as root otherwise (CI runs as root)
        {"QUILLBAY_READINESS_DEADLINE_MS", readiness_deadline_ms},
    };
    return std::make_unique<ScriptChild>(argv, env, tmp / "work");
  }

  // The readiness check's deadline as the application passes it (unset: the adapter's own 10.5 s).
  std::optional<std::string> readiness_deadline_ms;

  test_support::TempDir tmp;
};

TEST_F(ClaudeAdapter, ListsTheSdksOwnModelsOfflineAsCatalogueRecords) {
  model_server::ModelServer server([](const Request&) { return Reply{500, "text/plain", "no"}; });
  auto child = start({"--list-models"}, server.base_url());
  ASSERT_EQ(child->wait(), 0) << child->stderr_text();
  auto lines = child->lines();
  ASSERT_EQ(lines.size(), 1u) << script_harness::joined(lines);
  auto catalog = nlohmann::ordered_json::parse(lines[0]);
  EXPECT_EQ(catalog["type"], "model_catalog");
  EXPECT_EQ(catalog["provider"], "claude");
  EXPECT_TRUE(catalog["checkedAt"].is_number_integer());
  EXPECT_EQ(catalog["sourceVersion"], "0.3.207");
  ASSERT_FALSE(catalog["models"].empty());
  int defaults = 0;
  for (const auto& record : catalog["models"]) {
    catalog_record_check::expect_record(record);
    EXPECT_EQ(record["provider"], "claude");
    EXPECT_EQ(record["status"], "active");
    EXPECT_EQ(record["hidden"], false);
    EXPECT_EQ(record["checkedAt"], catalog["checkedAt"]);
    if (record["isDefault"] == true) ++defaults;
  }
  EXPECT_EQ(defaults, 1);
  // Nothing is asked of the model service (Claude Code only warms its connection with a bare HEAD).
  for (const auto& r : server.requests()) EXPECT_EQ(r.method, "HEAD") << r.path;
}

struct ReadinessCase {
  std::string name;
  std::function<Reply()> reply;
  std::string status;
};
void PrintTo(const ReadinessCase& c, std::ostream* os) { *os << c.name; }

class ClaudeReadiness : public ClaudeAdapter, public ::testing::WithParamInterface<ReadinessCase> {};

// A model service that answers decides the verdict, given the time a busy machine needs to start
// node and Claude Code (the application may pass a longer deadline); one that never answers gets
// the verdict from the adapter's own deadline, inside the caller's twelve seconds.
TEST_P(ClaudeReadiness, AnswersWithTheReadinessLineWithinTwelveSeconds) {
  const auto& c = GetParam();
  const bool answers = c.name != "no_answer";
  if (answers) readiness_deadline_ms = "150000";
  model_server::ModelServer server(claude_mock([&](const Request&) { return c.reply(); }));
  auto child = start({"--readiness-check"}, server.base_url());
  ASSERT_EQ(child->wait(std::chrono::seconds(answers ? 180 : 30)), 0) << child->stderr_text();
  auto lines = child->lines();
  ASSERT_FALSE(lines.empty());
  auto verdict = json::parse(lines.back());
  EXPECT_EQ(verdict["status"], c.status) << lines.back();
  EXPECT_TRUE(verdict["message"].is_string());
  EXPECT_FALSE(server.requests().empty());
  EXPECT_EQ(script_harness::joined(lines).find(kKey), std::string::npos);
  EXPECT_EQ(child->stderr_text().find(kKey), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ClaudeReadiness,
    ::testing::Values(ReadinessCase{"ready", [] { return model_server::messages_text("ready"); }, "ready"},
                      ReadinessCase{"unauthorized",
                                    [] { return model_server::messages_error(401, "authentication_error", std::string("invalid x-api-key ") + kKey); },
                                    "claude_auth_missing"},
                      ReadinessCase{"rate_limited", [] { return model_server::messages_error(429, "rate_limit_error", "Slow down"); }, "rate_limited"},
                      // A model service that never answers: the adapter gives its verdict before the caller's 12 s.
                      ReadinessCase{"no_answer",
                                    [] {
                                      std::this_thread::sleep_for(std::chrono::seconds(14));
                                      return model_server::messages_text("too late");
                                    },
                                    "unknown_error"}),
    [](const auto& info) { return info.param.name; });

// However short, the deadline the caller passes is the adapter's (a one-second check is handed
// 750 ms): one already past once node has started gives the verdict at once, though the model
// service would answer, rather than the adapter's own 10.5 s, which would outlast the caller.
TEST_F(ClaudeAdapter, AReadinessDeadlineAlreadyPastGivesTheVerdictAtOnce) {
  readiness_deadline_ms = "1";
  model_server::ModelServer server(claude_mock([](const Request&) { return model_server::messages_text("ready"); }));
  auto child = start({"--readiness-check"}, server.base_url());
  ASSERT_EQ(child->wait(), 0) << child->stderr_text();
  auto lines = child->lines();
  ASSERT_FALSE(lines.empty());
  auto verdict = json::parse(lines.back());
  EXPECT_EQ(verdict["status"], "unknown_error") << lines.back();
  EXPECT_EQ(verdict["message"], "Claude did not answer the account check in time.") << lines.back();
}

TEST_F(ClaudeAdapter, WithoutCredentialsAnswersAuthMissingWithoutContactingAnyone) {
  model_server::ModelServer server(claude_mock([](const Request&) { return model_server::messages_text("ready"); }));
  auto child = start({"--readiness-check"}, server.base_url(), /*with_key=*/false);
  ASSERT_EQ(child->wait(), 0);
  auto verdict = json::parse(child->lines().back());
  EXPECT_EQ(verdict["status"], "claude_auth_missing");

  auto run = start({"--permission-mode", "bypassPermissions", "Say hi"}, server.base_url(), false);
  EXPECT_EQ(run->wait(), 1);
  auto lines = run->lines();
  auto errors = script_harness::events_of(lines, "error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["provider_error_code"], "claude_auth_missing");
  ASSERT_EQ(script_harness::events_of(lines, "provider_stop").size(), 1u);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ClaudeAdapter, RunsATurnWithAToolCallAndResumesItsThread) {
  model_server::ModelServer server(claude_mock([](const Request& r) {
    if (!has_tool_result(r) && r.raw_body.find("second request") == std::string::npos)
      return model_server::messages_stream({{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "Bash"},
                                            {"input", {{"command", "echo from-claude > claude.txt"}, {"description", "write"}}}},
                                           "tool_use", 1);
    return model_server::messages_text("All done.", 2);
  }));
  auto child = start({"--unknown-flag", "value", "--model", "sonnet", "--effort", "low", "--session-id", "3f1c2a9e-1111-4222-8333-444455556666",
                      "--permission-mode", "bypassPermissions", "--provider-thread-strategy", "fresh_thread", "--node-id", "node-1",
                      "-p", "Write the file please"},
                     server.base_url());
  ASSERT_EQ(child->wait(), 0) << child->stderr_text();
  auto lines = child->lines();
  script_harness::expect_event_lines(lines);
  EXPECT_TRUE(fs::exists(tmp / "work/claude.txt"));

  auto session = script_harness::events_of(lines, "session");
  ASSERT_EQ(session.size(), 1u);
  EXPECT_EQ(session[0]["session_id"], "3f1c2a9e-1111-4222-8333-444455556666");
  auto tool_use = script_harness::events_of(lines, "tool_use");
  ASSERT_EQ(tool_use.size(), 1u);
  EXPECT_EQ(tool_use[0]["toolName"], "Bash");
  ASSERT_EQ(script_harness::events_of(lines, "tool_result").size(), 1u);
  EXPECT_FALSE(script_harness::events_of(lines, "message_delta").empty());
  EXPECT_EQ(script_harness::events_of(lines, "message_completed").back()["content"], "All done.");
  EXPECT_FALSE(script_harness::events_of(lines, "usage").empty());
  bool labelled = false;
  for (const auto& meta : script_harness::events_of(lines, "provider_meta")) labelled |= meta["meta"].value("ai_label", "") == "Mock label";
  EXPECT_TRUE(labelled);
  auto stops = script_harness::events_of(lines, "provider_stop");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(json::parse(lines.back())["type"], "provider_stop");
  EXPECT_EQ(stops[0]["provider_status"], "completed");
  EXPECT_EQ(stops[0]["final_content"], "All done.");
  EXPECT_EQ(stops[0]["provider_thread_id"], "3f1c2a9e-1111-4222-8333-444455556666");
  // The turn ran with the requested model and without an MCP server (a blank address means none).
  bool saw_model = false;
  for (const auto& r : server.requests()) saw_model |= r.body.is_object() && r.body.value("model", "") == "claude-sonnet-5";
  EXPECT_TRUE(saw_model);

  // The next turn continues the same provider thread: the model sees the earlier exchange.
  auto resumed = start({"--permission-mode", "bypassPermissions", "--provider-thread-strategy", "resume", "--provider-thread-id",
                        "3f1c2a9e-1111-4222-8333-444455556666", "The second request"},
                       server.base_url(), true, /*prompt_file=*/false);
  ASSERT_EQ(resumed->wait(), 0) << resumed->stderr_text();
  auto again = resumed->lines();
  EXPECT_EQ(script_harness::events_of(again, "provider_stop").at(0)["provider_thread_id"], "3f1c2a9e-1111-4222-8333-444455556666");
  EXPECT_NE(server.requests().back().raw_body.find("Write the file please"), std::string::npos);
  // Without the label prompt beside it the adapter runs unlabelled.
  for (const auto& meta : script_harness::events_of(again, "provider_meta")) EXPECT_FALSE(meta["meta"].contains("ai_label"));
}

TEST_F(ClaudeAdapter, ARefusedKeyEndsTheTurnWithTheAuthCodeAndNeverShowsTheKey) {
  model_server::ModelServer server(claude_mock(
      [](const Request&) { return model_server::messages_error(401, "authentication_error", std::string("invalid x-api-key ") + kKey); }));
  auto child = start({"--permission-mode", "bypassPermissions", "Do something"}, server.base_url(), true, false);
  EXPECT_EQ(child->wait(), 1);
  auto lines = child->lines();
  script_harness::expect_event_lines(lines);
  auto errors = script_harness::events_of(lines, "error");
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back()["provider_error_code"], "claude_auth_missing");
  auto stops = script_harness::events_of(lines, "provider_stop");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0]["provider_status"], "failed");
  EXPECT_EQ(script_harness::joined(lines).find(kKey), std::string::npos);
  EXPECT_EQ(child->stderr_text().find(kKey), std::string::npos);
}

TEST_F(ClaudeAdapter, ASteeringLineReachesTheRunningTurn) {
  model_server::ModelServer server(claude_mock([](const Request& r) {
    if (!has_tool_result(r))
      return model_server::messages_stream({{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "Bash"},
                                            {"input", {{"command", "sleep 3"}, {"description", "wait"}}}},
                                           "tool_use", 1);
    return model_server::messages_text("Steered.", 2);
  }));
  auto child = start({"--permission-mode", "bypassPermissions", "Wait a moment"}, server.base_url(), true, false);
  ASSERT_TRUE(child->wait_for("tool_use")) << child->stderr_text();
  child->write_line(R"({"content":"  Also mention bananas  ","control_type":"steer","idempotency_key":"k-1","timestamp":1,"type":"steer_agent_run"})");
  auto ack = child->wait_for("provider_steer_ack");
  ASSERT_TRUE(ack) << child->stderr_text();
  EXPECT_EQ((*ack)["idempotency_key"], "k-1");
  ASSERT_EQ(child->wait(), 0) << child->stderr_text();
  bool reached = false;
  for (const auto& r : server.requests()) reached |= r.raw_body.find("Also mention bananas") != std::string::npos;
  EXPECT_TRUE(reached);
  EXPECT_EQ(script_harness::events_of(child->lines(), "provider_stop").size(), 1u);
}

TEST_F(ClaudeAdapter, AFlagWithoutItsValueFailsTheRunAtOnce) {
  model_server::ModelServer server(claude_mock([](const Request&) { return model_server::messages_text("x"); }));
  auto child = start({"--permission-mode", "bypassPermissions", "--model", "The prompt"}, server.base_url(), true, false);
  EXPECT_EQ(child->wait(std::chrono::seconds(30)), 1);
  auto lines = child->lines();
  script_harness::expect_event_lines(lines);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(json::parse(lines[0])["content"], "Missing value for --model");
  EXPECT_EQ(json::parse(lines[1])["provider_status"], "failed");
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
