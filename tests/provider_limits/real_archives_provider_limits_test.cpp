// The usage-limit read through the page's commands, with the real Codex archive installed from a
// loopback release host: the child is the application's own adapter mode driving the real Codex,
// under a ChatGPT-session profile whose home is prepared from this process's ~/.codex.
#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "db/store.h"
#include "commands/page_commands.h"
#include "ipc/command_registry.h"
#include "provider_limits/codex_limits.h"
#include "scripted_adapter.h"
#include "support/real_runtime_host.h"
#include "support/run_command.h"
#include "support/secret_service_daemon.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace {

namespace fs = std::filesystem;
using command_registry::Payload;

std::string contents(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class RealCodexLimits : public ::testing::Test {
 protected:
  static inline std::unique_ptr<test_support::RealRuntimeHost> host;

  // The packing tool reuses its cache: it only links the archive here and writes a manifest that
  // names this host.
  static void SetUpTestSuite() {
    host = std::make_unique<test_support::RealRuntimeHost>(std::vector<std::string>{"codex"});
    host->serve_to_this_process();
  }
  static void TearDownTestSuite() { host.reset(); }
  void SetUp() override {
    if (!host->skip_reason().empty()) GTEST_SKIP() << host->skip_reason();
    ASSERT_TRUE(host->failure().empty()) << host->failure();
    ASSERT_TRUE(test_support::SecretServiceDaemon::shared().running());
    ::setenv("QB_SCRIPTED_ADAPTER", "real", 1);
    ::unsetenv("CODEX_HOME");
  }

  command_registry::Reply call(const app::AppHandle& app, std::string_view name, const std::string& args) {
    return command_registry::invoke_and_wait(table, app, name, Payload::parse(args).value());
  }

  command_registry::CommandTable table;
};

TEST_F(RealCodexLimits, ChatgptProfileHomeIsPreparedAndTheAdaptersOutcomeReported) {
  const fs::path global = fs::path(std::getenv("HOME")) / ".codex";
  fs::create_directories(global / "skills/review");
  std::ofstream(global / "config.toml") << "cli_auth_credentials_store = \"keyring\"\nmodel = \"gpt-5.4\"\n";
  std::ofstream(global / "AGENTS.md") << "Answer briefly.\n";
  std::ofstream(global / "skills/review/SKILL.md") << "---\nname: review\n---\n";

  test_support::TempDir root;
  app::AppHandle app = test_support::make_test_app(root.path());
  app.manage(db::Store::open(app.dirs().data_dir).value());
  // Codex starts slowly under the sanitizer while other tests load the machine.
  app.manage(std::make_shared<runtime_readiness::ProviderLimitsDeadline>(std::chrono::seconds(120)));
  page_commands::register_login_commands(table);
  page_commands::register_provider_limits_commands(table);

  // A key login in a file-backed Codex home: the read fails inside Codex, without any network.
  const std::string login = R"({"auth_mode":"apikey","OPENAI_API_KEY":"sk-test-not-real"})";
  auto saved = call(app, "upsert_login_profile",
                    R"({"request":{"provider":"codex","displayName":"Work","authType":"codex_chatgpt_session","secret":)" +
                        common::Json(login).dump() + "}}");
  ASSERT_TRUE(saved) << saved.error();
  const std::string id = (*saved)["id"];

  auto limits = call(app, "refresh_provider_limits", R"({"provider":" CODEX ","profileId":")" + id + "\"}");
  ASSERT_FALSE(limits);
  EXPECT_EQ(limits.error(),
            "Codex provider limit refresh failed. exit=1 stderr=Codex rate limit refresh failed: Codex app-server "
            "account/rateLimits/read failed: chatgpt authentication required to read rate limits");

  const fs::path home = app.dirs().cache_dir / "login-profiles" / id / "codex-home";
  EXPECT_EQ(contents(home / "config.toml"), "cli_auth_credentials_store = \"file\"\n\nmodel = \"gpt-5.4\"\n");
  EXPECT_EQ(contents(home / "AGENTS.md"), "Answer briefly.\n");
  EXPECT_EQ(contents(home / "skills/review/SKILL.md"), "---\nname: review\n---\n");
  EXPECT_EQ(contents(home / "auth.json"), login);
  struct stat info {};
  ASSERT_EQ(::stat((home / "auth.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

}  // namespace
