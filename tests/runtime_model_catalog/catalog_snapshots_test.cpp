// Stored model lists: the page's cached view, freshness, the model query of launches, and the
// refusal of an empty list.
#include "db/model_catalogs/catalog_snapshots.h"

#include "catalog_fixture.h"
#include "db/settings/settings.h"

namespace {

using namespace catalog_test;


rmc::RuntimeModelCatalogSnapshot snapshot(const std::string& provider, int64_t checked_at,
                                          std::vector<std::string> ids = {"m1"}) {
  rmc::RuntimeModelCatalogSnapshot s;
  s.provider = provider;
  s.scope = "supported";
  s.checked_at = checked_at;
  for (const auto& id : ids) {
    rmc::RuntimeModelCatalogRecord r;
    r.provider = provider;
    r.canonical_model_id = id;
    r.cli_model_id = id + "-cli";
    r.name = id;
    s.models.push_back(r);
  }
  return s;
}

using Snapshots = CatalogFixture;

TEST_F(Snapshots, FreshStoreAndAnUndecodableSnapshot) {
  auto empty = call("get_runtime_model_catalogs");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->dump(), R"({"supported":[],"opencodeAccessible":null,"staleProviders":["codex","claude","opencode"]})");

  put(rmc::supported_key("claude"), "{}");
  auto broken = call("get_runtime_model_catalogs", R"({"opencodeProfileId":null})");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "Could not decode cached runtime model catalog: missing field `provider` at line 1 column 2");
  auto query = rmc::cached_provider_supports_model(*store, "claude", "m1");
  ASSERT_FALSE(query);
  EXPECT_EQ(query.error(), broken.error());
}

// The stored text is read as text, so each fault names where it stands: after a record that lacks
// a field, after a repeated key, after a mistyped value, after an array that is too short.
TEST_F(Snapshots, DecodeErrorsNameTheLineAndColumnOfTheFault) {
  const std::string head = R"({"provider":"codex","scope":"supported","checkedAt":1,"models":[)" "\n";
  const std::string model = R"({"provider":"codex","canonicalModelId":"m","cliModelId":"m","name":"M",)" "\n";
  struct Case {
    std::string models, error;
  } cases[] = {
      {R"({"provider":"codex","canonicalModelId":"m","cli_model_id":"m","name":"M","checkedAt":1})",
       "missing field `cliModelId` at line 2 column 87"},
      {model + R"("checkedAt":1,"name":"again"})", "duplicate field `name` at line 3 column 20"},
      {model + R"("checkedAt":1,"hidden":"no"})", "invalid type: string \"no\", expected a boolean at line 3 column 27"},
      {model + R"("checkedAt":1,"contextWindow":-1})", "invalid value: integer `-1`, expected u64 at line 3 column 32"},
      {R"(["codex","m","m"])",
       "invalid length 3, expected struct RuntimeModelCatalogRecord with 23 elements at line 2 column 17"},
  };
  for (const Case& c : cases) {
    put(rmc::supported_key("codex"), head + c.models + "\n]}");
    auto loaded = rmc::load_snapshot(*store, rmc::supported_key("codex"));
    ASSERT_FALSE(loaded) << c.models;
    EXPECT_EQ(loaded.error(), "Could not decode cached runtime model catalog: " + c.error);
  }
}

TEST_F(Snapshots, FreshnessDecidesStaleProvidersAndTheModelQuery) {
  struct Case {
    int64_t checked_at;
    bool fresh;
  } cases[] = {{kNowMillis - 86'399'999, true}, {kNowMillis - 86'400'000, false}, {0, false},
               {-5, false},                     {kNowMillis + 60'000, true},     {1, false}};
  for (const auto& c : cases) {
    ASSERT_TRUE(rmc::save_snapshot(*store, rmc::supported_key("codex"), snapshot("codex", c.checked_at, {"gpt"})));
    auto cache = rmc::cached_catalogs(*store, std::nullopt);
    ASSERT_TRUE(cache) << cache.error();
    ASSERT_EQ(cache->supported.size(), 1u);
    const bool listed_stale = cache->stale_providers.front() == "codex";
    EXPECT_EQ(listed_stale, !c.fresh) << c.checked_at;
    auto by_cli = rmc::cached_provider_supports_model(*store, "codex", "gpt-cli");
    auto by_canonical = rmc::cached_provider_supports_model(*store, "codex", "gpt");
    auto absent = rmc::cached_provider_supports_model(*store, "codex", "GPT");
    ASSERT_TRUE(by_cli && by_canonical && absent);
    EXPECT_EQ(*by_cli, c.fresh ? std::optional<bool>(true) : std::nullopt) << c.checked_at;
    EXPECT_EQ(*by_canonical, c.fresh ? std::optional<bool>(true) : std::nullopt);
    EXPECT_EQ(*absent, c.fresh ? std::optional<bool>(false) : std::nullopt);
  }
  EXPECT_EQ(rmc::cached_provider_supports_model(*store, "claude", "gpt").value(), std::optional<bool>());
}

TEST_F(Snapshots, EmptyListsAndTheAccessibleList) {
  ASSERT_TRUE(rmc::save_snapshot(*store, rmc::supported_key("opencode"), snapshot("opencode", kNowMillis)));
  auto refused = rmc::save_snapshot(*store, rmc::supported_key("opencode"), snapshot("opencode", kNowMillis, {}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Refusing to replace the opencode model catalog with an empty snapshot.");
  EXPECT_EQ(rmc::load_snapshot(*store, rmc::supported_key("opencode")).value()->models.size(), 1u);

  auto accessible = snapshot("opencode", 5, {});
  accessible.scope = "accessible";
  accessible.profile_id = "oc-1";
  ASSERT_TRUE(rmc::save_snapshot(*store, rmc::accessible_key("oc-1"), accessible));
  auto cache = call("get_runtime_model_catalogs", R"({"opencodeProfileId":"oc-1"})");
  ASSERT_TRUE(cache) << cache.error();
  EXPECT_EQ((*cache)["opencodeAccessible"]["checkedAt"], 5);
  EXPECT_EQ((*cache)["opencodeAccessible"]["models"].size(), 0u);
  EXPECT_EQ((*cache)["staleProviders"].dump(), R"(["codex","claude"])");
  EXPECT_TRUE(call("get_runtime_model_catalogs", R"({"opencodeProfileId":"other"})").value()["opencodeAccessible"].is_null());

  // Optional keys absent on disk read back as none and are written back as null; so is the array form.
  put(rmc::supported_key("codex"), R"({"provider":"codex","scope":"supported","checkedAt":9,"models":[)" +
                                       model("codex", "a") + "]}");
  auto read = rmc::load_snapshot(*store, rmc::supported_key("codex"));
  ASSERT_TRUE(read && *read) << (read ? "" : read.error());
  EXPECT_FALSE((*read)->profile_id || (*read)->source_version);
  EXPECT_EQ(common::to_compact(rmc::to_json(**read)).substr(0, 80),
            R"({"provider":"codex","scope":"supported","profileId":null,"sourceVersion":null,"c)");
  put(rmc::supported_key("codex"), R"(["codex","supported",null,"v1",9,[]])");
  EXPECT_EQ(rmc::load_snapshot(*store, rmc::supported_key("codex")).value()->source_version, "v1");
  put(rmc::supported_key("codex"), R"(["codex","supported",null,"v1",9])");
  EXPECT_FALSE(rmc::load_snapshot(*store, rmc::supported_key("codex")));
}

}  // namespace
