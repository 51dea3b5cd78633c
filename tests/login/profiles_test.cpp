// Saving, choosing and requiring login profiles over a real store and an in-memory keyring.
#include "login/login_profiles.h"

#include "common/ids.h"

#include "profiles_fixture.h"

namespace {

using login_test::ProfilesFixture;
using login_profiles::LoginProfile;
using login_profiles::UpsertLoginProfileRequest;

const std::string kBullets = "\u2022\u2022\u2022\u2022\u2022";
const std::string kOldKey = "sk-old-0000000000000000000000-1111";
const std::string kNewKey = "sk-new-0000000000000000000000-2222";

class LoginProfileSave : public ProfilesFixture {
 public:
  // A saved profile that a check has since found ready.
  LoginProfile ready_profile(const std::string& id, const std::string& provider, const std::string& auth_type,
                             const std::optional<std::string>& secret) {
    saved(request(provider, auth_type, secret, id));
    auto marked = write(db::login_profiles::mark_login_profile_status, id, "ready", std::string("Signed in"), std::string("pro"), kStart + 1);
    EXPECT_TRUE(marked) << marked.error();
    return marked.value_or(LoginProfile{});
  }
};

TEST_F(LoginProfileSave, NewAndExistingProfilesWithAndWithoutASecret) {
  // Secrets are written as markers: "old" and "new" stand for keys of this case's own (ending in
  // 1111 and 2222), so no two cases hold the same key.
  struct Case {
    const char* name;
    bool existing;
    const char* provider;
    const char* auth_type;
    std::optional<std::string> secret;
    std::optional<std::string> error;
    const char* status;
    std::optional<std::string> hint;
    std::optional<std::string> message;
    std::optional<int64_t> last_checked_at;
    std::optional<std::string> item;
  } cases[] = {
      {"new key profile with a key", false, "claude", "claude_api_key", " new\n", {}, "unchecked", kBullets + "2222",
       {}, {}, "new"},
      {"new key profile without a key", false, "claude", "claude_api_key", "  ",
       "a secret is required for managed login profiles", "", {}, {}, {}, {}},
      {"new sign-in profile without a secret", false, "codex", "codex_chatgpt_session", {}, {}, "unchecked", {}, {},
       {}, {}},
      {"new sign-in profile with a secret", false, "claude", "claude_oauth", "new", {}, "unchecked", kBullets + "2222",
       {}, {}, "new"},
      {"ready key profile, new key", true, "codex", "codex_api_key", "new", {}, "unchecked", kBullets + "2222", {}, {},
       "new"},
      {"ready key profile, no key", true, "codex", "codex_api_key", {}, {}, "ready", kBullets + "1111", "Signed in",
       kStart + 1, "old"},
      {"ready sign-in profile, no secret", true, "claude", "claude_oauth", {}, {}, "ready", kBullets + "1111",
       "Signed in", kStart + 1, "old"},
      {"ready sign-in profile, new secret", true, "claude", "claude_oauth", "new", {}, "unchecked", kBullets + "2222",
       {}, {}, "new"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "p" + std::to_string(++n);
    auto key = [&](std::string text) {
      for (const char* marker : {"old", "new"})
        if (auto at = text.find(marker); at != std::string::npos)
          text.replace(at, 3, "sk-" + id + "-000000000000000000000-" + (marker[0] == 'o' ? "1111" : "2222"));
      return text;
    };
    set_now(kStart);
    if (c.existing) ready_profile(id, c.provider, c.auth_type, key("old"));
    set_now(kStart + 100 + n);
    auto result = upsert(request(c.provider, c.auth_type, c.secret ? std::optional(key(*c.secret)) : std::nullopt,
                                 id, " Renamed "));
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.error);
      EXPECT_EQ(item(id), std::nullopt);
      continue;
    }
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->display_name, "Renamed");
    EXPECT_EQ(result->status, c.status);
    EXPECT_EQ(result->redacted_hint, c.hint);
    EXPECT_EQ(result->status_message, c.message);
    EXPECT_EQ(result->last_checked_at, c.last_checked_at);
    EXPECT_EQ(result->plan_type, c.existing ? std::optional<std::string>("pro") : std::nullopt) << "kept";
    EXPECT_EQ(result->updated_at, kStart + 100 + n);
    EXPECT_EQ(result->created_at, c.existing ? kStart : kStart + 100 + n);
    EXPECT_TRUE(result->is_default);
    EXPECT_EQ(item(id), c.item ? std::optional(key(*c.item)) : std::nullopt) << "stored trimmed";
    EXPECT_EQ(text("SELECT secret_ref FROM login_profiles WHERE id = '" + id + "'"),
              c.item ? std::optional<std::string>("login-profile:" + id + ":primary") : std::nullopt);
  }
}

TEST_F(LoginProfileSave, RefusesBadRequestsBeforeAnythingIsWritten) {
  saved(request("claude", "claude_api_key", kOldKey, "work-key"));
  saved(request("codex", "codex_api_key", kOldKey + "x", "codex-key", "Codex key"));
  const size_t items_before = keyring.size();
  struct Case {
    UpsertLoginProfileRequest request;
    const char* error;
  } cases[] = {
      {request(" Gemini ", "x", kNewKey), "unsupported login provider:  Gemini "},
      {request("codex", "claude_oauth", kNewKey), "auth type claude_oauth is not supported for provider codex"},
      {request("claude", "claude_api_key", kNewKey, {}, " \t"), "display name is required"},
      {request("claude", "claude_api_key", kNewKey, ".."), R"(login profile id must be letters, digits, ".", "-" or "_")"},
      {request("claude", "claude_api_key", kNewKey, "a/b"), R"(login profile id must be letters, digits, ".", "-" or "_")"},
      {request("claude", "claude_api_key", kNewKey, "."), R"(login profile id must be letters, digits, ".", "-" or "_")"},
      {request("codex", "codex_api_key", kNewKey, "work-key"), "login profile work-key belongs to provider claude"},
      {request("claude", "claude_api_key", "  " + kOldKey + " "), "a matching claude login profile already exists: Work"},
      {request("opencode", "opencode_auth", "sk-not-json-at-all"),
       "OpenCode auth must be valid auth.json content: parse error at line 1, column 1: syntax error while parsing "
       "value - invalid literal"},
      {request("opencode", "opencode_auth", R"([{"type":"api","key":"sk-in-array"}])"),
       "OpenCode auth.json must contain a JSON object."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = upsert(c.request);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(r.error().find("sk-"), std::string::npos) << "no part of a secret in the text";
  }
  EXPECT_EQ(profile_rows(), 2);
  EXPECT_EQ(keyring.size(), items_before);
  EXPECT_EQ(item("work-key"), kOldKey);

  // The same key is fine under another of Claude's auth types, and for the profile itself.
  EXPECT_TRUE(upsert(request("claude", "claude_oauth", kOldKey)));
  EXPECT_TRUE(upsert(request("claude", "claude_api_key", kOldKey, "work-key")));
}

TEST_F(LoginProfileSave, NormalisesProviderAndAuthTypeAndSanitisesConfig) {
  auto r = request(" Claude ", "CLAUDE_API_KEY", kNewKey, "  trimmed-id  ");
  r.config = common::Json::parse(R"({"region":"eu","apiKey":"sk-x","nested":{"accessToken":"t"}})");
  auto stored = saved(r);
  EXPECT_EQ(stored.id, "trimmed-id");
  EXPECT_EQ(stored.provider, "claude");
  EXPECT_EQ(stored.auth_type, "claude_api_key");
  EXPECT_EQ(stored.config, common::Json::parse(R"({"nested":{},"region":"eu"})"));
  EXPECT_EQ(text("SELECT config_json FROM login_profiles"), R"({"nested":{},"region":"eu"})");

  auto opencode = request("opencode", "opencode_auth", R"({"anthropic":{"type":"api","key":"k"}})");
  opencode.config = common::Json::parse(R"({"opencode_provider_capabilities":{"a":1},"opencode_model_catalog":[]})");
  auto oc = saved(opencode);
  EXPECT_EQ(oc.redacted_hint, "Managed OpenCode credentials");
  EXPECT_EQ(oc.config, common::Json::parse(R"({"opencode_model_catalog":[]})")) << "capabilities are re-learned";
  EXPECT_TRUE(common::is_uuid_text(oc.id));
}

TEST_F(LoginProfileSave, ANewProfileBecomesTheDefaultUnlessToldOtherwise) {
  auto first = saved(request("codex", "codex_api_key", kOldKey, "first"));
  auto second = saved(request("codex", "codex_chatgpt_session", {}, "second"));
  EXPECT_TRUE(second.is_default);
  EXPECT_FALSE(read(db::login_profiles::get_login_profile, "first")->is_default);
  auto r = request("codex", "codex_chatgpt_session", {}, "third");
  r.make_default = false;
  EXPECT_FALSE(saved(r).is_default);
  EXPECT_TRUE(read(db::login_profiles::get_login_profile, "second")->is_default);
  // An update without makeDefault keeps the flag it has.
  EXPECT_TRUE(saved(request("codex", "codex_chatgpt_session", {}, "second")).is_default);
}

TEST_F(LoginProfileSave, AFailedRowWritePutsThePreviousSecretBack) {
  ready_profile("kept", "claude", "claude_api_key", kOldKey);
  exec("CREATE TRIGGER refuse_update BEFORE UPDATE ON login_profiles BEGIN SELECT RAISE(ABORT, 'row refused'); END");
  exec("CREATE TRIGGER refuse_insert BEFORE INSERT ON login_profiles BEGIN SELECT RAISE(ABORT, 'row refused'); END");

  auto update = upsert(request("claude", "claude_api_key", kNewKey, "kept"));
  ASSERT_FALSE(update);
  EXPECT_EQ(update.error(), "row refused");
  EXPECT_EQ(item("kept"), kOldKey) << "the ready row still meets the secret it was checked with";
  EXPECT_EQ(read(db::login_profiles::get_login_profile, "kept")->status, "ready");

  auto created = upsert(request("claude", "claude_api_key", kNewKey, "fresh"));
  ASSERT_FALSE(created);
  EXPECT_EQ(item("fresh"), std::nullopt) << "the new profile's item is removed again";
}

TEST_F(LoginProfileSave, ASecretIsNeverEchoedInTheRecord) {
  auto stored = saved(request("claude", "claude_api_key", kNewKey));
  EXPECT_EQ(common::to_compact(db::to_json(stored)).find("sk-new"), std::string::npos);
  EXPECT_EQ(db::to_json(stored).size(), 13u);
}

TEST_F(LoginProfileSave, SetDefaultReadAuthAndMarkStatus) {
  saved(request("claude", "claude_api_key", kOldKey, "k1"));
  saved(request("codex", "codex_api_key", kNewKey, "c1"));
  saved(request("codex", "codex_api_key", kOldKey + "9", "c2"));
  const std::string auth = R"({"openai":{"type":"oauth"}})";
  saved(request("opencode", "opencode_auth", auth, "o1"));

  auto foreign = login_profiles::set_default_login_profile(*store, "codex", std::string("k1"));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), "login profile k1 does not belong to provider codex");
  EXPECT_TRUE(read(db::login_profiles::get_login_profile, "c2")->is_default) << "the old default stays";
  auto listed = login_profiles::set_default_login_profile(*store, "codex", std::string("c1"));
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->size(), 4u);
  EXPECT_TRUE(read(db::login_profiles::get_login_profile, "c1")->is_default);
  ASSERT_TRUE(login_profiles::set_default_login_profile(*store, "codex", std::nullopt));
  EXPECT_FALSE(read(db::login_profiles::get_login_profile, "c1")->is_default);

  EXPECT_EQ(login_profiles::read_opencode_login_profile_auth(*store, vault, "o1").value_or(""), auth);
  auto not_opencode = login_profiles::read_opencode_login_profile_auth(*store, vault, "k1");
  ASSERT_FALSE(not_opencode);
  EXPECT_EQ(not_opencode.error(), "auth.json can only be read for OpenCode login profiles.");
  EXPECT_EQ(login_profiles::read_opencode_login_profile_auth(*store, vault, "nope").error(),
            "login profile not found: nope");

  ASSERT_TRUE(write(db::login_profiles::mark_login_profile_status, "k1", "ready", std::nullopt, std::string("max"), kStart));
  set_now(kStart + 50);
  auto marked = login_profiles::mark_login_profile_status(*store, "k1", login_profiles::ProfileStatus::error,
                                                          std::string("Sign in failed"));
  ASSERT_TRUE(marked) << marked.error();
  EXPECT_EQ(marked->status, "error");
  EXPECT_EQ(marked->status_message, "Sign in failed");
  EXPECT_EQ(marked->plan_type, "max");
  EXPECT_EQ(marked->last_checked_at, kStart + 50);
  EXPECT_EQ(marked->updated_at, kStart + 50);
}

TEST(SelectLoginProfile, FallsBackFromTheRequestedIdToReadyAndDefault) {
  auto p = [](std::string id, std::string provider, bool is_default, std::string status) {
    LoginProfile profile;
    profile.id = std::move(id);
    profile.provider = std::move(provider);
    profile.is_default = is_default;
    profile.status = std::move(status);
    return profile;
  };
  struct Case {
    const char* name;
    std::vector<LoginProfile> profiles;
    std::optional<std::string> requested;
    std::optional<std::string> chosen;
  } cases[] = {
      {"requested id", {p("a", "codex", true, "ready"), p("b", "codex", false, "unchecked")}, "b", "b"},
      {"requested id of another provider is ignored", {p("k", "claude", true, "ready"), p("c", "codex", false, "unchecked")},
       "k", "c"},
      {"ready default first", {p("a", "codex", false, "ready"), p("b", "codex", true, "ready")}, {}, "b"},
      {"then the first ready", {p("a", "codex", true, "unchecked"), p("b", "codex", false, "ready")}, {}, "b"},
      {"then the default", {p("a", "codex", false, "unchecked"), p("b", "codex", true, "auth_missing")}, {}, "b"},
      {"then the first", {p("a", "codex", false, "unchecked"), p("b", "codex", false, "invalid")}, {}, "a"},
      {"none of the provider", {p("k", "claude", true, "ready")}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto chosen = login_profiles::select_login_profile_for_provider(c.profiles, "codex", c.requested);
    EXPECT_EQ(chosen ? std::optional<std::string>(chosen->id) : std::nullopt, c.chosen);
  }
}

TEST(RequireManagedLoginProfile, ProviderRunsNeedAProfile) {
  EXPECT_EQ(login_profiles::require_managed_login_profile("opencode", std::nullopt).error(),
            "OpenCode agent runs require an Quillbay login profile; refusing to fall back to global CLI credentials.");
  EXPECT_EQ(login_profiles::require_managed_login_profile("codex", std::nullopt).error(),
            "Codex agent runs require an Quillbay login profile; refusing to fall back to global CLI credentials.");
  EXPECT_TRUE(login_profiles::require_managed_login_profile("claude", std::string("p")));
  EXPECT_TRUE(login_profiles::require_managed_login_profile("bash", std::nullopt));
  EXPECT_TRUE(login_profiles::require_managed_login_profile("Codex", std::nullopt)) << "exact names only";
}

}  // namespace
