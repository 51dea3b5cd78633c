// Refreshing model lists: the catalogue line in the child's output, the single flight with stand-in
// children, the refresh of all providers through the page's command, and the background thread.
#include "runtime_model_catalog/catalog_refresh.h"

#include <chrono>
#include <fstream>
#include <thread>

#include "catalog_fixture.h"
#include "log/logging.h"
#include "process/cli_path.h"
#include "support/eventually.h"
#include "support/process_probe.h"

namespace {

using namespace catalog_test;


TEST(CatalogOutput, TheLastCatalogLineForTheProviderFilteredAndDeduplicated) {
  struct Case {
    const char* name;
    std::string out;
    std::string result;  // the stored models' cli ids with checkedAt and version, or the error
  } cases[] = {
      {"the later of two events", event("codex", model("codex", "a")) + "\n" + event("codex", model("codex", "b")) + "\n",
       "b @1700000000000 v=-"},
      {"another provider's event, noise and a CR line end",
       "not json\n{\"type\":\"progress\"}\n" + event("codex", model("codex", "a")) + "\r\n" +
           event("claude", model("claude", "c")) + "\r\n",
       "a @1700000000000 v=-"},
      {"no event", event("claude", model("claude", "c")), "codex model catalog refresh returned no catalog event."},
      {"models absent", R"({"type":"model_catalog","provider":"codex"})",
       "codex model catalog refresh returned no usable models."},
      {"models null", R"({"type":"model_catalog","provider":"codex","models":null})",
       "Could not decode codex model catalog: invalid type: null, expected a sequence"},
      {"checkedAt 1.5 and a null sourceVersion beside cli_version",
       R"({"type":"model_catalog","provider":"codex","checkedAt":1.5,"sourceVersion":null,"cli_version":"0.1","models":[)" +
           model("codex", "a") + "]}",
       "a @" + std::to_string(kNowMillis) + " v=-"},
      {"checkedAt -5 and only cli_version",
       R"({"type":"model_catalog","provider":"codex","checkedAt":-5,"cli_version":"0.2","models":[)" + model("codex", "a") + "]}",
       "a @-5 v=0.2"},
      {"hidden, foreign and blank ids dropped",
       event("codex", model("codex", "h", R"(,"hidden":true)") + "," + model("claude", "x") + "," +
                          R"({"provider":"codex","canonicalModelId":" ","cliModelId":"c","name":"n","checkedAt":1},)" +
                          R"({"provider":"codex","canonicalModelId":"k","cliModelId":"","name":"n","checkedAt":1})"),
       "codex model catalog refresh returned no usable models."},
      {"a later default replaces in place",
       event("codex", model("codex", "a") +
                          R"(,{"provider":"codex","canonicalModelId":"dup","cliModelId":"dup-1","name":"n","checkedAt":1},)" +
                          R"({"provider":"codex","canonicalModelId":"dup","cliModelId":"dup-2","name":"n","checkedAt":1,"isDefault":true},)" +
                          model("codex", "z")),
       "a dup-2 z @1700000000000 v=-"},
      {"agreeing ids win, otherwise the first stays",
       event("codex", R"({"provider":"codex","canonicalModelId":"d","cliModelId":"d-x","name":"n","checkedAt":1},)"
                      R"({"provider":"codex","canonicalModelId":"d","cliModelId":"d","name":"n","checkedAt":1},)"
                      R"({"provider":"codex","canonicalModelId":"d","cliModelId":"d-y","name":"n","checkedAt":1})"),
       "d @1700000000000 v=-"},
  };
  for (const auto& c : cases) {
    auto got = rmc::snapshot_from_listing("codex", c.out, "p1", kNowMillis);
    std::string shown;
    if (got) {
      for (const auto& m : got->models) shown += m.cli_model_id + " ";
      shown += "@" + std::to_string(got->checked_at) + " v=" + got->source_version.value_or("-");
      EXPECT_EQ(got->profile_id, "p1");
    } else {
      shown = got.error();
    }
    EXPECT_EQ(shown, c.result) << c.name;
  }
}

using CatalogRefresh = CatalogFixture;

TEST_F(CatalogRefresh, OneChildForTwoCallersAndEqualOutcomes) {
  const std::string log = (dir.path() / "children").string();
  stand_in({{"codex", "echo child >> '" + log + "'; sleep 3; " + prints(event("codex", model("codex", "gpt")))},
            {"claude", "echo claude >> '" + log + "'; echo 'bad key secret-of-the-profile sk-ant-api03-xyz' >&2; exit 3"}});
  Result<rmc::RuntimeModelCatalogSnapshot> first = fail("unset"), second = fail("unset");
  std::thread a([&] { first = rmc::refresh_provider_single_flight(*app, store, "codex"); });
  // The second caller comes while the first one's child runs (for three seconds).
  std::thread b([&] {
    test_support::eventually([&] { return std::filesystem::exists(log); });
    second = rmc::refresh_provider_single_flight(*app, store, "codex");
  });
  a.join();
  b.join();
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(first->profile_id, "p-codex");
  std::ifstream in(log);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "child\n");
  EXPECT_EQ(rmc::load_snapshot(*store, rmc::supported_key("codex")).value(), *first);

  // Failures name the exit status and never show the profile's secret or a Claude token.
  auto failed = rmc::refresh_provider_single_flight(*app, store, "claude");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "claude model catalog refresh exited with exit status: 3. stderr=bad key [REDACTED_SECRET] "
                            "[REDACTED_CLAUDE_TOKEN]");
  auto unsupported = rmc::refresh_provider_single_flight(*app, store, "Codex");
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error(), "Unsupported runtime model catalog provider: Codex");
  std::ifstream again(log);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), {}), "child\nclaude\n");
}

TEST_F(CatalogRefresh, TheChildsEnvironment) {
  login_profiles::MaterializedRuntimeCredentials credentials;
  credentials.provider = "codex";
  credentials.env = {{"OPENAI_API_KEY", "sk-from-profile"}, {"PATH", "/profile/bin"}};
  ::setenv("CODEX_API_KEY", "inherited", 1);
  ::setenv("OPENAI_API_KEY", "inherited", 1);
  const std::string seen = (dir.path() / "seen").string();
  app->manage(std::make_shared<rmc::CatalogListingOverride>(rmc::CatalogListingOverride{
      [&](const app::AppHandle&, std::string_view) -> Result<rmc::ListingChild> {
        rmc::ListingChild child;
        child.command = child_process::Command("/bin/sh");
        child.command.args({"-c", "{ pwd; echo \"$PATH\"; echo \"${CODEX_API_KEY-unset} $OPENAI_API_KEY\"; } > '" +
                                      seen + "'; " + prints(event("codex", model("codex", "a")))});
        rmc::apply_credentials(child.command, credentials);
        return child;
      }}));
  auto refreshed = rmc::refresh_provider_single_flight(*app, store, "codex");
  ::unsetenv("CODEX_API_KEY");
  ::unsetenv("OPENAI_API_KEY");
  ASSERT_TRUE(refreshed) << refreshed.error();
  std::ifstream in(seen);
  const std::string text(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(text, std::filesystem::temp_directory_path().string() + "\n" + cli_path::build_tool_path() +
                      "\nunset sk-from-profile\n");
}

// A runtime may leave helpers running once it has listed (Claude Code indexes its folder's files):
// none outlives the listing.
TEST_F(CatalogRefresh, NothingTheListingStartedOutlivesIt) {
  const std::string group = (dir.path() / "group").string();
  stand_in({{"codex", "echo $$ > '" + group + "'; sleep 300 > /dev/null 2>&1 & " + prints(event("codex", model("codex", "a")))}});
  auto refreshed = rmc::refresh_provider_single_flight(*app, store, "codex");
  ASSERT_TRUE(refreshed) << refreshed.error();
  EXPECT_TRUE(test_support::group_gone_within(test_support::read_pid(group).value()));
}

// The listing's time: forty-five seconds unless the variable gives another.
TEST(CatalogListingTimeout, TheVariableGivesAnotherTimeAndAnUnusableOneIsSetAside) {
  const std::string variable(rmc::kListingSecondsVariable);
  const struct {
    const char* value;
    long seconds;
  } cases[] = {{nullptr, 45}, {"600", 600}, {"0", 45}, {"45s", 45}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) ::setenv(variable.c_str(), c.value, 1);
    else ::unsetenv(variable.c_str());
    EXPECT_EQ(rmc::listing_timeout().count(), c.seconds);
  }
  ::unsetenv(variable.c_str());
}

TEST_F(CatalogRefresh, CommandListsFailuresInOrderAndSendsTheCacheOnce) {
  stand_in({{"codex", prints(event("codex", model("codex", "gpt")))},
            {"claude", "exit 1"},
            {"opencode", prints(event("opencode", model("opencode", "anthropic/sonnet")))}});
  auto reply = call("refresh_runtime_model_catalogs");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["failures"].dump(),
            R"([{"provider":"claude","message":"claude model catalog refresh exited with exit status: 1. stderr="}])");
  EXPECT_EQ((*reply)["cache"]["supported"].size(), 2u);
  EXPECT_EQ((*reply)["cache"]["staleProviders"].dump(), R"(["claude"])");
  ASSERT_EQ(recorded().size(), 1u);

  // Everything failing, and a stored list that cannot be read: still a reply, with "cache" last.
  put(rmc::supported_key("codex"), "{}");
  auto all_failed = rmc::refresh_supported_catalogs_blocking(*app, store, [](const app::AppHandle&, std::string_view p) {
    return Result<rmc::ListingChild>(fail("no " + std::string(p)));
  });
  std::vector<std::string> providers;
  for (const auto& f : all_failed.failures) providers.push_back(f.provider);
  EXPECT_EQ(providers, (std::vector<std::string>{"codex", "claude", "opencode", "cache"}));
  EXPECT_EQ(all_failed.failures.back().message,
            "Could not decode cached runtime model catalog: missing field `provider` at line 1 column 2");
  EXPECT_EQ(all_failed.cache, rmc::empty_cache());
}

TEST_F(CatalogRefresh, BackgroundThreadRefreshesOnlyWhenAListIsStaleOrMissing) {
  static test_support::TempDir log_dir;
  ::setenv("QUILLBAY_LOG_DIR", log_dir.path().c_str(), 1);
  ASSERT_TRUE(logging::init_logging(app->log_context()));
  const std::string children = (dir.path() / "children").string();
  auto fresh = [&](const std::string& provider, int64_t checked_at) {
    put(rmc::supported_key(provider), R"({"provider":")" + provider + R"(","scope":"supported","checkedAt":)" +
                                          std::to_string(checked_at) + R"(,"models":[)" + model(provider, "m") + "]}");
  };
  for (const char* p : {"codex", "claude", "opencode"}) fresh(p, kNowMillis - 1000);
  rmc::BackgroundRefreshOptions options;
  options.first_wait = std::chrono::milliseconds(20);
  options.interval = std::chrono::milliseconds(150);
  options.source = [&](const app::AppHandle&, std::string_view provider) -> Result<rmc::ListingChild> {
    rmc::ListingChild child;
    child.command = child_process::Command("/bin/sh");
    const std::string p(provider);
    child.command.args({"-c", "echo " + p + " >> '" + children + "'; " +
                                  (p == "claude" ? std::string("exit 1") : prints(event(p, model(p, "new"))))});
    return child;
  };
  rmc::start_background_refresh(*app, store, options);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_FALSE(std::filesystem::exists(children));
  EXPECT_TRUE(recorded().empty());

  // The OpenCode list ages past a day: the next pass refreshes all three and sends one event.
  fresh("opencode", kNowMillis - 86'400'000);
  fresh("claude", kNowMillis + 86'400'000);  // stays fresh after the refresh fails
  EXPECT_TRUE(test_support::eventually([&] { return !recorded().empty(); }));
  app->stop_services();
  std::ifstream in(children);
  std::string ran(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(ran.size(), std::string("codex\nclaude\nopencode\n").size()) << ran;
  ASSERT_EQ(recorded().size(), 1u);
  EXPECT_TRUE(recorded()[0].second["staleProviders"].empty());
  // The event carries the cache as read after the pass: codex and opencode now list "new".
  const Json sent = recorded()[0].second;
  EXPECT_EQ(sent["supported"].size(), 3u) << sent.dump();
  EXPECT_TRUE(sent["opencodeAccessible"].is_null());
  auto cache = rmc::cached_catalogs(*store, std::nullopt);
  ASSERT_TRUE(cache) << cache.error();
  EXPECT_EQ(sent.dump(), Json::parse(rmc::to_json(*cache).dump()).dump());
  std::ifstream log(log_dir.path() / "backend.log");
  const std::string log_text(std::istreambuf_iterator<char>(log), {});
  EXPECT_NE(log_text.find("[RUNTIME_MODEL_CATALOG] event=background_refresh.partial_failure failures=1\n"),
            std::string::npos) << log_text;
}

// The event's payload is the cache record itself, read without an OpenCode profile, whatever
// accessible list is stored; from the command and from the background thread alike.
using CatalogChangedEvent = CatalogFixture;

TEST_F(CatalogChangedEvent, CarriesTheCacheWithoutTheAccessibleList) {
  stand_in({{"codex", prints(event("codex", model("codex", "gpt")))},
            {"claude", "exit 1"},
            {"opencode", prints(event("opencode", model("opencode", "anthropic/sonnet")))}});
  put(rmc::accessible_key("oc"), R"({"provider":"opencode","scope":"accessible","checkedAt":1,"models":[]})");
  auto reply = call("refresh_runtime_model_catalogs");
  ASSERT_TRUE(reply) << reply.error();
  auto sent = recorded();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, "runtime-model-catalog:changed");
  const auto payload = json_read::read<rmc::RuntimeModelCatalogCache>(sent[0].second);
  ASSERT_TRUE(payload) << payload.error() << "\n" << sent[0].second.dump();
  EXPECT_FALSE(payload->opencode_accessible.has_value());
  EXPECT_EQ(payload->stale_providers, std::vector<std::string>{"claude"});
  EXPECT_EQ(sent[0].second.dump(), Json::parse((*reply)["cache"].dump()).dump());

  // The background thread, with the codex list gone stale, sends the cache it read after its pass.
  put(rmc::supported_key("codex"), R"({"provider":"codex","scope":"supported","checkedAt":1,"models":[)" +
                                       model("codex", "old") + "]}");
  rmc::BackgroundRefreshOptions options;
  options.first_wait = std::chrono::milliseconds(10);
  options.interval = std::chrono::hours(1);
  rmc::start_background_refresh(*app, store, options);
  EXPECT_TRUE(test_support::eventually([&] { return recorded().size() >= 2; }));
  app->stop_services();
  sent = recorded();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].first, "runtime-model-catalog:changed");
  const auto background = json_read::read<rmc::RuntimeModelCatalogCache>(sent[1].second);
  ASSERT_TRUE(background) << background.error() << "\n" << sent[1].second.dump();
  EXPECT_FALSE(background->opencode_accessible.has_value());
  auto cache = rmc::cached_catalogs(*store, std::nullopt);
  ASSERT_TRUE(cache) << cache.error();
  EXPECT_EQ(*background, *cache);
  ASSERT_FALSE(background->supported.empty());
  EXPECT_EQ(background->supported[0].models[0].canonical_model_id, "gpt");
}

}  // namespace
