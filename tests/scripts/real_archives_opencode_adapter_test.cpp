// The OpenCode adapter script run by the managed node of the real archives, with the real OpenCode and
// its SDK, in private XDG folders, against a loopback OpenAI-compatible stand-in named by a provider
// "baseURL" in the config folder with its key in auth.json.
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

// Drives the OpenCode adapter end to end against a scripted model server. A test that needs a
// model starts the server with chat_mock, writes both providers with connect_providers and then
// calls start; the order matters, since the config holds the server's port and start launches the
// child at once. Both providers point at the same server, so the key alone decides between a reply
// and a 401. The tests read the event lines and, for steering, the requests the server kept, while
// expect_no_secret searches a run's output for the keys.
constexpr const char* kGoodKey = "sk-mock-good-0a1b2c3d4e5f";
constexpr const char* kBadKey = "sk-mock-bad-9z8y7x6w5v4u";
constexpr const char* kInheritedKey = "sk-inherited-openai-77665544";

// A plain text search, which relies on the client writing its JSON without spaces: "role": "tool"
// with a space would not be found.
bool has_tool_message(const Request& r) { return r.raw_body.find("\"role\":\"tool\"") != std::string::npos; }
bool offers_bash(const Request& r) { return r.raw_body.find("\"name\":\"bash\"") != std::string::npos; }

// Refuses the bad key (echoing it, as some providers do); a turn that offers bash and has no tool
// result yet gets the test's tool call, everything else a short text.
model_server::Handler chat_mock(std::string command) {
  return [command](const Request& r) -> Reply {
    if (r.path.find("/chat/completions") == std::string::npos) return {200, "application/json", R"({"data":[]})"};
    if (r.authorization == std::string("Bearer ") + kBadKey) return model_server::chat_error(401, std::string("Incorrect API key provided: ") + kBadKey);
    // Without the check for a tool result the mock would ask for bash again after each one and the
    // turn would never end. An empty command turns the tool call off.
    if (!command.empty() && offers_bash(r) && !has_tool_message(r))
      return model_server::chat_tool_call("bash", {{"command", command}, {"description", "run it"}});
    return model_server::chat_text("Done.");
  };
}

class OpenCodeAdapter : public ::testing::Test {
 protected:
  static inline fs::path node, opencode;
  static inline std::string skip, failure;

  static void SetUpTestSuite() {
    node = script_harness::real_install("node", &skip, &failure);
    // Tried only when node is there, so the first skip or failure reason is kept.
    if (skip.empty() && failure.empty()) opencode = script_harness::real_install("opencode", &skip, &failure);
  }
  void SetUp() override {
    if (!skip.empty()) GTEST_SKIP() << skip;
    ASSERT_TRUE(failure.empty()) << failure;
    for (const char* d : {"xdg/data/opencode", "xdg/config/opencode", "xdg/state", "xdg/cache", "work", "home"}) fs::create_directories(tmp / d);
  }

  // Providers "mock" (accepted key) and "mockbad" (refused key), both on the stand-in.
  void connect_providers(const std::string& base_url) {
    json model{{"name", "Mock Model"}, {"tool_call", true}, {"cost", {{"input", 1}, {"output", 2}}}};
    json config{{"provider",
                 {{"mock", {{"npm", "@ai-sdk/openai-compatible"}, {"name", "Mock"}, {"options", {{"baseURL", base_url + "/v1"}}}, {"models", {{"mock-model", model}}}}},
                  {"mockbad", {{"npm", "@ai-sdk/openai-compatible"}, {"name", "Mock Bad"}, {"options", {{"baseURL", base_url + "/v1"}}}, {"models", {{"mock-model", model}}}}}}}};
    std::ofstream(tmp / "xdg/config/opencode/opencode.json") << config.dump();
    // The ids here must match those in the config, which is what ties each key to its provider.
    json auth{{"mock", {{"type", "api"}, {"key", kGoodKey}}}, {"mockbad", {{"type", "api"}, {"key", kBadKey}}}};
    std::ofstream(tmp / "xdg/data/opencode/auth.json") << auth.dump();
  }

  std::unique_ptr<ScriptChild> start(const std::vector<std::string>& args) {
    fs::path script = script_harness::stage_script(tmp / "stage", "opencode-agent-sdk-adapter.mjs", opencode);
    std::vector<std::string> argv{(node / "bin/node").string(), script.string(), "--opencode-bin", (opencode / "bin/opencode").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    // Laid over the test process's own environment: a name given here replaces the inherited one,
    // any other passes through. PATH is replaced whole, so opencode's bin folder comes first and
    // the caller's own list is gone.
    std::map<std::string, std::optional<std::string>> env{
        {"HOME", (tmp / "home").string()},
        {"XDG_DATA_HOME", (tmp / "xdg/data").string()},
        {"XDG_CONFIG_HOME", (tmp / "xdg/config").string()},
        {"XDG_STATE_HOME", (tmp / "xdg/state").string()},
        {"XDG_CACHE_HOME", (tmp / "xdg/cache").string()},
        {"OPENAI_API_KEY", kInheritedKey},  // the caller's own key: OpenCode must not connect with it
        {"QUILLBAY_MCP_URL", ""},
        {"PATH", (opencode / "bin").string() + ":/usr/bin:/bin"},
    };
    return std::make_unique<ScriptChild>(argv, env, tmp / "work");
  }

  static void expect_no_secret(ScriptChild& child) {
    // Call this after wait: lines() waits for standard output to end, but stderr_text() returns
    // just what has been read so far.
    std::string all = script_harness::joined(child.lines()) + child.stderr_text();
    for (const char* secret : {kGoodKey, kBadKey, kInheritedKey}) EXPECT_EQ(all.find(secret), std::string::npos) << secret;
  }

  test_support::TempDir tmp;
};

TEST_F(OpenCodeAdapter, ListsEverySupportedModelOfflineInEmptyFolders) {
  auto child = start({"--list-supported-models"});
  ASSERT_EQ(child->wait(), 0) << child->stderr_text();
  auto lines = child->lines();
  ASSERT_EQ(lines.size(), 1u);
  // Plain json would sort the keys; expect_record compares them in the order written.
  auto catalog = nlohmann::ordered_json::parse(lines[0]);
  EXPECT_EQ(catalog["type"], "model_catalog");
  EXPECT_EQ(catalog["provider"], "opencode");
  EXPECT_EQ(catalog["sourceVersion"], "1.18.3");
  ASSERT_GT(catalog["models"].size(), 500u);
  std::set<std::string> providers;
  for (const auto& record : catalog["models"]) {
    catalog_record_check::expect_record(record);
    // The record check lets this key be null, but the conversion to a string below would throw on
    // it.
    ASSERT_TRUE(record["upstreamProviderId"].is_string());
    std::string upstream = record["upstreamProviderId"];
    providers.insert(upstream);
    // rfind from position 0 is a prefix test: with upstream "openai" the id has to begin with
    // "openai/", and the slash keeps a longer provider name from passing.
    EXPECT_EQ(record["cliModelId"].get<std::string>().rfind(upstream + "/", 0), 0u) << record.dump();
    EXPECT_EQ(record["provider"], "opencode");
    EXPECT_EQ(record["hidden"], false);
  }
  // Providers that nobody connected are listed too.
  for (const char* p : {"openai", "anthropic", "openrouter", "deepseek", "groq"}) EXPECT_TRUE(providers.count(p)) << p;
  expect_no_secret(*child);
}

TEST_F(OpenCodeAdapter, ReadinessReportsEachConnectedProviderAndNarrowsToTheListedOnes) {
  // Declared before the child, so it is destroyed after it and can answer for as long as the child
  // runs.
  model_server::ModelServer server(chat_mock(""));
  connect_providers(server.base_url());
  auto child = start({"--readiness-check"});
  ASSERT_EQ(child->wait(), 0) << child->stderr_text();
  auto lines = child->lines();
  script_harness::expect_event_lines(lines);
  ASSERT_EQ(lines.size(), 3u) << script_harness::joined(lines);
  auto catalog = json::parse(lines[0]), capabilities = json::parse(lines[1]), readiness = json::parse(lines[2]);
  EXPECT_EQ(catalog["type"], "model_catalog");
  ASSERT_EQ(catalog["models"].size(), 2u);
  for (const auto& m : catalog["models"]) {
    EXPECT_EQ(m["id"], m["providerId"].get<std::string>() + "/mock-model");
    EXPECT_EQ(m["modelId"], "mock-model");
  }
  EXPECT_EQ(capabilities["type"], "provider_capabilities");
  std::map<std::string, json> by_provider;
  for (const auto& r : capabilities["capabilities"]) by_provider[r["providerId"]] = r;
  ASSERT_EQ(by_provider.size(), 2u);  // the inherited OPENAI_API_KEY connects nothing
  EXPECT_EQ(by_provider["mock"]["credentials"], "valid");
  EXPECT_EQ(by_provider["mock"]["pricedModelAccess"], "available");
  EXPECT_EQ(by_provider["mockbad"]["credentials"], "invalid");
  for (auto& [id, r] : by_provider) {
    EXPECT_EQ(r["method"], "probe");
    EXPECT_EQ(r["probeModel"], id + "/mock-model");
    EXPECT_EQ(r["modelCount"], 1);
    EXPECT_TRUE(r["checkedAt"].is_number_integer());
  }
  EXPECT_EQ(readiness["type"], "readiness");
  // Connected here means configured with a key, not accepted: both providers count, one model each
  // gives 2, and only the model behind the accepted key is usable.
  EXPECT_EQ(readiness["connected_providers"].size(), 2u);
  EXPECT_EQ(readiness["model_count"], 2);
  EXPECT_EQ(readiness["usable_model_count"], 1);
  EXPECT_EQ(readiness["invalid_provider_count"], 1);
  expect_no_secret(*child);

  auto narrowed = start({"--readiness-check", "--providers", "mockbad"});
  ASSERT_EQ(narrowed->wait(), 0) << narrowed->stderr_text();
  auto only = json::parse(narrowed->lines().at(2));
  EXPECT_EQ(only["connected_providers"], json::array({"mockbad"}));
  EXPECT_EQ(only["invalid_provider_count"], 1);
  EXPECT_EQ(only["usable_model_count"], 0);
}

TEST_F(OpenCodeAdapter, RunsATurnWithAToolCallAndTakesASteeringLine) {
  // The sleep holds the turn open after the file is written, leaving time for the steering line.
  model_server::ModelServer server(chat_mock("echo from-opencode > oc.txt; sleep 3"));
  connect_providers(server.base_url());
  auto child = start({"--model", "mock/mock-model", "--variant", "high", "--permission-mode", "full-access", "--unknown", "x",
                      "--provider-thread-strategy", "fresh_thread", "--node-id", "node-1", "Write the file"});
  // wait_for moves a read position forward and drops nothing: lines() further down still returns
  // the whole output.
  ASSERT_TRUE(child->wait_for("tool_use")) << child->stderr_text();
  child->write_line(R"({"content":"Also mention bananas","control_type":"steer","idempotency_key":"k-7","timestamp":1,"type":"steer_agent_run"})");
  auto ack = child->wait_for("provider_steer_ack");
  ASSERT_TRUE(ack) << child->stderr_text();
  EXPECT_EQ((*ack)["idempotency_key"], "k-7");
  ASSERT_EQ(child->wait(), 0) << child->stderr_text();
  auto lines = child->lines();
  script_harness::expect_event_lines(lines);
  EXPECT_TRUE(fs::exists(tmp / "work/oc.txt"));
  auto session = script_harness::events_of(lines, "session");
  ASSERT_EQ(session.size(), 1u);
  // One result, since the mock stops asking for bash once a request carries a tool message.
  EXPECT_EQ(script_harness::events_of(lines, "tool_result").size(), 1u);
  EXPECT_FALSE(script_harness::events_of(lines, "message_completed").empty());
  EXPECT_FALSE(script_harness::events_of(lines, "usage").empty());
  auto stops = script_harness::events_of(lines, "provider_stop");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(json::parse(lines.back())["type"], "provider_stop");
  EXPECT_EQ(stops[0]["provider_status"], "completed");
  EXPECT_EQ(stops[0]["final_content"], "Done.");
  EXPECT_EQ(stops[0]["provider_thread_id"], session[0]["session_id"]);
  bool steered = false;
  // The ack only shows that the adapter took the line; finding the text in a request shows that it
  // reached the model.
  for (const auto& r : server.requests()) steered |= r.raw_body.find("Also mention bananas") != std::string::npos;
  EXPECT_TRUE(steered);
  expect_no_secret(*child);
}

TEST_F(OpenCodeAdapter, ARefusedKeyFailsTheTurnWithTheAuthCodeAndNeverShowsTheKey) {
  model_server::ModelServer server(chat_mock(""));
  connect_providers(server.base_url());
  auto child = start({"--model", "mockbad/mock-model", "--permission-mode", "full-access", "Say hello"});
  EXPECT_EQ(child->wait(), 1);
  auto lines = child->lines();
  script_harness::expect_event_lines(lines);
  auto errors = script_harness::events_of(lines, "error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["provider_error_code"], "auth_error");
  bool marked = false;
  // value() with a default makes an event without these fields a mismatch instead of an exception.
  // Both conditions must hold in the same event.
  for (const auto& m : script_harness::events_of(lines, "provider_meta"))
    marked |= m["meta"].value("provider_error_status", 0) == 401 && m["meta"].value("opencode_model_provider", "") == "mockbad";
  EXPECT_TRUE(marked);
  auto stops = script_harness::events_of(lines, "provider_stop");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0]["provider_status"], "failed");
  // The mock repeats the refused key in its 401 message, so this fails if the adapter passes that
  // text on unmasked.
  expect_no_secret(*child);
}

TEST_F(OpenCodeAdapter, AFlagWithoutItsValueFailsTheRunAtOnce) {
  // The last argument is the prompt, so the flag before it has no value. No server is started,
  // because the run is expected to end with an error and a stop before a model is asked.
  auto child = start({"--permission-mode", "The prompt"});
  EXPECT_EQ(child->wait(std::chrono::seconds(30)), 1);
  auto lines = child->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(json::parse(lines[0])["content"], "Missing value for --permission-mode");
  EXPECT_EQ(json::parse(lines[1])["provider_status"], "failed");
}

}  // namespace
