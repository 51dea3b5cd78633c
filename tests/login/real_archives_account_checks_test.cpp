// Account checks with the real runtimes, installed through the normal install path from a loopback
// release host: the Claude SDK against a loopback Messages API, OpenCode against a loopback
// OpenAI-compatible provider, and Codex (the application's own adapter driving the real Codex), first
// with its archive missing from the host, then offline with a key profile, and its device sign-in
// offline. Nothing leaves the machine.
#include <chrono>
#include <thread>

#include "app/url_opener.h"

#include "db/store.h"
#include "fake_keyring.h"
#include "log/logging.h"
#include "login/codex_device_login.h"
#include "commands/page_commands.h"
#include "ipc/command_registry.h"
#include "login/keyring_credential_vault.h"
#include "login/readiness_coordinator.h"
#include "provider_limits/scripted_adapter.h"
#include "scripts/model_server.h"
#include "support/real_runtime_host.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace {

namespace fs = std::filesystem;
using command_registry::Payload;
using model_server::Reply;
using model_server::Request;

constexpr const char* kGoodKey = "sk-mock-good-0a1b2c3d4e5f";
constexpr const char* kBadKey = "sk-mock-bad-9z8y7x6w5v4u";

bool is_codex_archive(const std::string& file_name) { return file_name.find("-codex-") != std::string::npos; }

class RealAccountChecks : public ::testing::Test {
 protected:
  static inline std::unique_ptr<test_support::RealRuntimeHost> host;

  // Every archive but Codex's is on the host; the tests add Codex's when they need it.
  static void SetUpTestSuite() {
    host = std::make_unique<test_support::RealRuntimeHost>();
    host->serve_to_this_process([](const std::string& name) { return !is_codex_archive(name); });
  }
  static void TearDownTestSuite() { host.reset(); }
  static void serve_codex() { host->serve(is_codex_archive); }

  void SetUp() override {
    if (!host->skip_reason().empty()) GTEST_SKIP() << host->skip_reason();
    ASSERT_TRUE(host->failure().empty()) << host->failure();
    ::setenv("QB_SCRIPTED_ADAPTER", "real", 1);
    ::setenv("IS_SANDBOX", "1", 1);  // the Claude CLI refuses some modes as root otherwise (CI runs as root)
    // Starting node and an agent's runtime can take a busy machine longer than a user's 12 s check.
    ::setenv("QUILLBAY_ACCOUNT_CHECK_SECONDS", "150", 1);
    ::setenv("XDG_CONFIG_HOME", (root.path() / "user-config").c_str(), 1);
    ::unsetenv("CODEX_HOME");
    app.emplace(test_support::make_test_app(root.path()));
    store = db::Store::open(app->dirs().data_dir).value();
    app->manage(store);
    app->manage(std::make_shared<login_profiles::KeyringOverride>(login_profiles::KeyringOverride{&keyring}));
    page_commands::register_login_commands(table);
  }

  std::string save(const std::string& request) {
    auto saved = command_registry::invoke_and_wait(table, *app, "upsert_login_profile",
                                                   Payload::parse(R"({"request":)" + request + "}").value());
    EXPECT_TRUE(saved) << saved.error();
    return saved ? std::string((*saved)["id"]) : std::string();
  }
  // Starts the check and waits for its written status.
  db::LoginProfile checked(const std::string& id) {
    auto started = login_profiles::enqueue_login_profile_readiness_check(*app, store, id, std::nullopt);
    EXPECT_TRUE(started) << started.error();
    for (int i = 0; i < 3000 && login_profiles::readiness_check_running(id); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return store->read([&](db::ReadTx& tx) { return db::login_profiles::get_login_profile(tx, id); }).value();
  }

  test_support::TempDir root;
  login_test::FakeKeyring keyring;
  std::optional<app::AppHandle> app;
  std::shared_ptr<db::Store> store;
  command_registry::CommandTable table;
};

TEST_F(RealAccountChecks, ClaudeKeyAgainstALoopbackMessagesApi) {
  std::atomic<bool> refuse{false};
  model_server::ModelServer anthropic([&](const Request& r) -> Reply {
    if (r.path.rfind("/v1/messages", 0) != 0 || r.path.find("count_tokens") != std::string::npos)
      return {200, "application/json", R"({"input_tokens":3})"};
    if (refuse) return model_server::messages_error(401, "authentication_error", "invalid x-api-key");
    if (!r.body.is_object() || !r.body.value("stream", false))
      return {200, "application/json",
              R"({"id":"msg_x","type":"message","role":"assistant","model":"mock","content":[{"type":"text","text":"ok"}],"stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":1,"output_tokens":1}})"};
    return model_server::messages_text("ready");
  });
  const std::string id = save(R"({"provider":"claude","displayName":"Key","authType":"claude_api_key",
      "secret":"sk-ant-api03-not-a-real-key-0123","config":{"anthropic_base_url":")" + anthropic.base_url() + "\"}}");
  db::LoginProfile ready = checked(id);
  EXPECT_EQ(ready.status, "ready") << ready.status_message.value_or("");

  refuse = true;
  db::LoginProfile refused = checked(id);
  EXPECT_EQ(refused.status, "auth_missing") << refused.status_message.value_or("");
  EXPECT_EQ(refused.status_message, "Log in to Claude in Managed Accounts.");
}

TEST_F(RealAccountChecks, OpenCodeAgainstALoopbackProvider) {
  std::atomic<bool> refuse_all{false};
  model_server::ModelServer provider([&](const Request& r) -> Reply {
    if (r.path.find("/chat/completions") == std::string::npos) return {200, "application/json", R"({"data":[]})"};
    if (refuse_all || r.authorization == std::string("Bearer ") + kBadKey) return model_server::chat_error(401, "Incorrect API key provided");
    return model_server::chat_text("Done.");
  });
  // The user's OpenCode configuration names the provider; each profile's home mirrors it.
  const common::Json model{{"name", "Mock Model"}, {"tool_call", true}, {"cost", {{"input", 1}, {"output", 2}}}};
  const common::Json config{{"provider",
                             {{"mock", {{"npm", "@ai-sdk/openai-compatible"}, {"name", "Mock"},
                                        {"options", {{"baseURL", provider.base_url() + "/v1"}}}, {"models", {{"mock-model", model}}}}}}}};
  fs::create_directories(root.path() / "user-config/opencode");
  std::ofstream(root.path() / "user-config/opencode/opencode.json") << config.dump();

  const std::string auth = common::Json{{"mock", {{"type", "api"}, {"key", kGoodKey}}}}.dump();
  const std::string id =
      save(R"({"provider":"opencode","displayName":"OC","authType":"opencode_auth","secret":)" + common::Json(auth).dump() + "}");
  for (int i = 0; i < 3000 && login_profiles::readiness_check_running(id); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  db::LoginProfile ready = checked(id);
  EXPECT_EQ(ready.status, "ready") << ready.status_message.value_or("");
  EXPECT_EQ(ready.status_message, "OpenCode account connected with 1 usable models across 1 providers.");

  refuse_all = true;
  db::LoginProfile refused = checked(id);
  EXPECT_EQ(refused.status, "auth_missing") << refused.status_message.value_or("");
  EXPECT_EQ(refused.config["opencode_provider_capabilities"]["mock"]["authStatus"], "invalid");
}

TEST_F(RealAccountChecks, CodexWithoutItsRuntimeThenWithAKeyOffline) {
  const std::string id =
      save(R"({"provider":"codex","displayName":"Key","authType":"codex_api_key","secret":"sk-test-not-real-0123456789"})");
  db::LoginProfile missing = checked(id);
  EXPECT_EQ(missing.status, "runtime_error");
  EXPECT_TRUE(missing.status_message.value_or("").starts_with(
      "Quillbay's managed Codex runtime could not be installed or repaired: "))
      << missing.status_message.value_or("");

  serve_codex();
  db::LoginProfile ready = checked(id);
  EXPECT_EQ(ready.status, "ready") << ready.status_message.value_or("");
}

// The real Codex's device sign-in with no way out of the machine: it prints no code, the command
// says so, and the finisher settles the profile with the tool's exit status.
TEST_F(RealAccountChecks, CodexDeviceSignInOfflineEndsWithoutACode) {
  serve_codex();
  for (const char* proxy : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) ::setenv(proxy, "http://127.0.0.1:9", 1);
  // The loopback release host stays reachable; everything else meets a closed port.
  for (const char* bypass : {"NO_PROXY", "no_proxy"}) ::setenv(bypass, "127.0.0.1,localhost", 1);
  app->manage(std::make_shared<app::UrlOpener>(app::UrlOpener{[](std::string_view url) -> Status {
    return fail("no browser in this test: " + std::string(url));
  }}));
  const std::string id = save(R"({"provider":"codex","displayName":"ChatGPT","authType":"codex_chatgpt_session"})");
  auto started = login_profiles::connect_codex_login_profile_blocking(*app, store, id, std::chrono::minutes(2));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Codex did not print a device login code.");
  db::LoginProfile p;
  for (int i = 0; i < 1200; ++i) {
    p = store->read([&](db::ReadTx& tx) { return db::login_profiles::get_login_profile(tx, id); }).value();
    if (p.status != "checking") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(p.status, "error");
  EXPECT_EQ(p.status_message, "Codex login exited with status exit status: 1.");
}

}  // namespace
