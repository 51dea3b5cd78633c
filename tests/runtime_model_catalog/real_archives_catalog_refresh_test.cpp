// Refreshing the model lists with the real runtimes, installed through the normal install path from
// a loopback release host: OpenCode lists its bundled providers with no account, the Claude SDK
// lists its own models under a ready key profile, and the application's own Codex adapter asks the
// real Codex for its built-in list. Nothing leaves the machine.
#include <fstream>
#include <set>

#include "db/login_profiles/login_profiles.h"
#include "db/store.h"
#include "commands/page_commands.h"
#include "ipc/command_registry.h"
#include "provider_limits/scripted_adapter.h"
#include "runtime_model_catalog/catalog_refresh.h"
#include "scripts/model_server.h"
#include "support/real_runtime_host.h"
#include "support/run_command.h"
#include "support/secret_service_daemon.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace {

namespace fs = std::filesystem;
namespace rmc = runtime_model_catalog;
using command_registry::Payload;

class RealCatalogRefresh : public ::testing::Test {
 protected:
  static inline std::unique_ptr<test_support::RealRuntimeHost> host;

  // The packing tool reuses its cache.
  static void SetUpTestSuite() {
    host = std::make_unique<test_support::RealRuntimeHost>();
    host->serve_to_this_process();
  }
  static void TearDownTestSuite() { host.reset(); }
  void SetUp() override {
    if (!host->skip_reason().empty()) GTEST_SKIP() << host->skip_reason();
    ASSERT_TRUE(host->failure().empty()) << host->failure();
    ASSERT_TRUE(test_support::SecretServiceDaemon::shared().running());
    ::setenv("QB_SCRIPTED_ADAPTER", "real", 1);
    // Starting node and a runtime on cores shared with other work can take longer than a listing's
    // 45 seconds; what is tested here is the list, not the machine's speed.
    ::setenv(std::string(rmc::kListingSecondsVariable).c_str(), "300", 1);
    ::unsetenv("CODEX_HOME");
    app.emplace(test_support::make_test_app(root.path()));
    store = db::Store::open(app->dirs().data_dir).value();
    app->manage(store);
    page_commands::register_login_commands(table);
  }

  // A saved profile marked ready, as a passed account check leaves it.
  std::string ready_profile(const std::string& request) {
    auto saved = command_registry::invoke_and_wait(table, *app, "upsert_login_profile",
                                                   Payload::parse(R"({"request":)" + request + "}").value());
    EXPECT_TRUE(saved) << saved.error();
    if (!saved) return "";
    const std::string id = (*saved)["id"];
    auto marked = store->write([&](db::Tx& tx) {
      return db::login_profiles::mark_login_profile_status(tx, id, "ready", std::nullopt, std::nullopt, 1);
    });
    EXPECT_TRUE(marked) << marked.error();
    return id;
  }

  void expect_stored(const rmc::RuntimeModelCatalogSnapshot& snapshot) {
    auto stored = rmc::load_snapshot(*store, rmc::supported_key(snapshot.provider));
    ASSERT_TRUE(stored) << stored.error();
    ASSERT_TRUE(stored->has_value());
    EXPECT_EQ(**stored, snapshot);
  }

  test_support::TempDir root;
  std::optional<app::AppHandle> app;
  std::shared_ptr<db::Store> store;
  command_registry::CommandTable table;
};

TEST_F(RealCatalogRefresh, OpenCodeListsItsBundledProvidersWithoutAnAccount) {
  ::setenv("OPENAI_API_KEY", "sk-inherited-never-used", 1);
  auto refreshed = rmc::refresh_provider_single_flight(*app, store, "opencode");
  ::unsetenv("OPENAI_API_KEY");
  ASSERT_TRUE(refreshed) << refreshed.error();
  EXPECT_EQ(refreshed->scope, "supported");
  EXPECT_EQ(refreshed->profile_id, std::nullopt);
  ASSERT_TRUE(refreshed->source_version.has_value());
  std::set<std::string> upstreams;
  for (const auto& m : refreshed->models) {
    EXPECT_EQ(m.provider, "opencode");
    EXPECT_FALSE(m.hidden);
    if (m.upstream_provider_id) upstreams.insert(*m.upstream_provider_id);
  }
  for (const char* p : {"openai", "anthropic", "openrouter"}) EXPECT_TRUE(upstreams.count(p)) << p;
  expect_stored(*refreshed);
  EXPECT_TRUE(fs::is_directory(app->dirs().cache_dir / "runtime-model-catalog/opencode-supported/config"));
}

TEST_F(RealCatalogRefresh, ClaudeListsTheSdksModelsUnderAReadyKeyProfile) {
  model_server::ModelServer anthropic([](const model_server::Request&) { return model_server::Reply{500, "text/plain", "no"}; });
  const std::string id = ready_profile(R"({"provider":"claude","displayName":"Key","authType":"claude_api_key",
      "secret":"sk-ant-api03-not-a-real-key","config":{"anthropic_base_url":")" + anthropic.base_url() + "\"}}");
  auto refreshed = rmc::refresh_provider_single_flight(*app, store, "claude");
  ASSERT_TRUE(refreshed) << refreshed.error();
  EXPECT_EQ(refreshed->profile_id, id);
  ASSERT_FALSE(refreshed->models.empty());
  int defaults = 0;
  for (const auto& m : refreshed->models) {
    EXPECT_EQ(m.provider, "claude");
    defaults += m.is_default == true;
  }
  EXPECT_EQ(defaults, 1);
  expect_stored(*refreshed);
}

// A key profile runs Codex in a home of its own under the data folder: the user's ~/.codex is
// neither needed nor made.
TEST_F(RealCatalogRefresh, CodexListsItsBuiltInModelsThroughTheAdapter) {
  const fs::path user_codex = fs::path(std::getenv("HOME")) / ".codex";
  ASSERT_FALSE(fs::exists(user_codex));
  const std::string id =
      ready_profile(R"({"provider":"codex","displayName":"Key","authType":"codex_api_key","secret":"sk-test-not-real"})");
  auto refreshed = rmc::refresh_provider_single_flight(*app, store, "codex");
  ASSERT_TRUE(refreshed) << refreshed.error();
  EXPECT_EQ(refreshed->profile_id, id);
  ASSERT_FALSE(refreshed->models.empty());
  std::set<std::string> ids;
  for (const auto& m : refreshed->models) {
    EXPECT_EQ(m.provider, "codex");
    EXPECT_TRUE(ids.insert(m.canonical_model_id).second) << m.canonical_model_id;
  }
  expect_stored(*refreshed);
  EXPECT_FALSE(fs::exists(user_codex));
}

}  // namespace
