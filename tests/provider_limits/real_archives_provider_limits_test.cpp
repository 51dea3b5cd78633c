// The usage-limit read through the page's commands, with the real Codex archive installed from a
// loopback release host: the child is the application's own adapter mode driving the real Codex,
// under a ChatGPT-session profile whose home is prepared from this process's ~/.codex.
#include <sys/stat.h>

#include <fstream>

#include "db/store.h"
#include "login/commands.h"
#include "provider_limits/codex_limits.h"
#include "provider_limits/commands.h"
#include "scripted_adapter.h"
#include "support/http_file_server.h"
#include "support/run_command.h"
#include "support/secret_service_daemon.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libsecret-1\nleak:libglib-2.0\nleak:libgobject-2.0\nleak:libgio-2.0\n";
}

namespace {

namespace fs = std::filesystem;
using command_registry::Payload;

fs::path peers_cache() {
  if (const char* dir = std::getenv("QUILLBAY_TEST_PEERS_CACHE"); dir && *dir) return dir;
  return fs::path(std::getenv("HOME")) / ".cache/quillbay-test-peers";
}

std::string contents(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class RealCodexLimits : public ::testing::Test {
 protected:
  static inline std::unique_ptr<test_support::TempDir> out;
  static inline std::unique_ptr<test_support::HttpFileServer> server;
  static inline std::string skip_reason, failure;

  // The packing tool reuses its cache: it only links the archive here and writes a manifest that
  // names this server. The process's manifest is read once, so it is set before any install.
  static void SetUpTestSuite() {
    out = std::make_unique<test_support::TempDir>();
    server = std::make_unique<test_support::HttpFileServer>();
    auto packed = test_support::run_command(
        {"bash", std::string(QB_SOURCE_DIR) + "/tools/pack-runtime-archives", "--build-dir",
         fs::path(QB_RUNTIME_ARCHIVE_TOOL_PATH).parent_path().string(), "--out", out->path().string(), "--base-url",
         server->base_url() + "/runtime", "--component", "codex", "--npm-cache", peers_cache().string()});
    if (packed.exit_code == 3) skip_reason = "npm registry unreachable and no archives cached: " + packed.err;
    else if (packed.exit_code != 0) failure = "pack-runtime-archives failed: " + packed.err;
    if (packed.exit_code != 0) return;
    for (const auto& e : fs::directory_iterator(out->path())) {
      test_support::HttpRoute route;
      route.file = e.path();
      server->route("/runtime/" + e.path().filename().string(), route);
    }
    ::setenv("QUILLBAY_RUNTIME_MANIFEST", (out->path() / "runtime-manifest.json").c_str(), 1);
  }
  static void TearDownTestSuite() {
    server.reset();
    out.reset();
  }
  void SetUp() override {
    if (!skip_reason.empty()) GTEST_SKIP() << skip_reason;
    ASSERT_TRUE(failure.empty()) << failure;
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
  login_profiles::register_login_commands(table);
  runtime_readiness::register_provider_limits_commands(table);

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
