// The login-profile commands as the page calls them, over a real store and a real gnome-keyring on
// a private bus, cross-checked with secret-tool.
#include "commands/page_commands.h"
#include "ipc/command_registry.h"

#include "login/profile_lifecycle.h"
#include "profiles_fixture.h"
#include "support/secret_service_daemon.h"

namespace {

using command_registry::OrderedJson;
using command_registry::Payload;
using command_registry::Reply;
using login_test::backend_log_text;

class LoginCommands : public login_test::ProfilesFixture {
 public:
  void SetUp() override {
    ProfilesFixture::SetUp();
    ASSERT_TRUE(daemon().running());
    app->manage(store);
    page_commands::register_login_commands(table);
  }
  static test_support::SecretServiceDaemon& daemon() { return test_support::SecretServiceDaemon::shared(); }

  Reply call(std::string_view name, const std::string& args) {
    auto payload = Payload::parse(args);
    EXPECT_TRUE(payload) << payload.error();
    return command_registry::invoke_and_wait(table, *app, name, *payload);
  }
  OrderedJson ok(std::string_view name, const std::string& args) {
    auto r = call(name, args);
    EXPECT_TRUE(r) << name << ": " << r.error();
    return r ? *r : OrderedJson();
  }
  std::optional<std::string> keyring_item(const std::string& id) {
    auto found = daemon().secret_tool({"lookup", "service", "com.quillbay.quillbay.login-profiles", "account",
                                       "login-profile:" + id + ":primary"});
    if (found.exit_code != 0) return std::nullopt;
    return found.out;
  }

  command_registry::CommandTable table;
};

TEST_F(LoginCommands, SaveStoresTheTrimmedKeyInTheKeyringAndRepliesWithoutIt) {
  auto reply = ok("upsert_login_profile", R"({"request":{"provider":" Claude ","displayName":"Work",
      "authType":"CLAUDE_API_KEY","secret":"  sk-ant-api03-abcdefghijklmnop  "}})");
  ASSERT_TRUE(reply.is_object());
  std::vector<std::string> keys;
  for (auto& [key, value] : reply.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "provider", "displayName", "authType", "redactedHint", "config",
                                            "status", "statusMessage", "planType", "isDefault", "createdAt",
                                            "updatedAt", "lastCheckedAt"}));
  const std::string id = reply["id"];
  EXPECT_EQ(reply["provider"], "claude");
  EXPECT_EQ(reply["authType"], "claude_api_key");
  EXPECT_EQ(reply["status"], "unchecked");
  EXPECT_EQ(reply["isDefault"], true);
  EXPECT_EQ(reply["redactedHint"], "\u2022\u2022\u2022\u2022\u2022mnop");
  EXPECT_EQ(reply.dump().find("abcdefghijkl"), std::string::npos);
  EXPECT_EQ(text("SELECT secret_ref FROM login_profiles"), "login-profile:" + id + ":primary");
  EXPECT_EQ(keyring_item(id), "sk-ant-api03-abcdefghijklmnop");

  auto duplicate = call("upsert_login_profile", R"({"request":{"provider":"claude","displayName":"Other",
      "authType":"claude_api_key","secret":"sk-ant-api03-abcdefghijklmnop"}})");
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error(), "a matching claude login profile already exists: Work");

  auto mistyped = call("upsert_login_profile", R"({"request":{"provider":"claude","displayName":"W",
      "authType":"claude_api_key","secret":987654321}})");
  ASSERT_FALSE(mistyped);
  EXPECT_EQ(mistyped.error(),
            "invalid args `request` for command `upsert_login_profile`: invalid type: integer, expected a string");
}

TEST_F(LoginCommands, DefaultsOpenCodeAuthAndDeletion) {
  const std::string auth = R"({"anthropic":{"type":"api","key":"k"}})";
  auto opencode = ok("upsert_login_profile",
                     R"({"request":{"id":"oc","provider":"opencode","displayName":"OC","authType":"opencode_auth",
                         "secret":)" + common::to_compact(common::Json(auth)) + "}}");
  EXPECT_EQ(opencode["redactedHint"], "Managed OpenCode credentials");
  EXPECT_EQ(ok("read_opencode_login_profile_auth", R"({"profileId":"oc"})"), auth);

  auto foreign = call("set_default_login_profile", R"({"provider":"codex","profileId":"oc"})");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), "login profile oc does not belong to provider codex");
  auto listed = ok("set_default_login_profile", R"({"provider":"opencode"})");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["isDefault"], false) << "an absent profileId clears the default";

  EXPECT_EQ(ok("delete_login_profile", R"({"profileId":"oc"})"), nullptr);
  EXPECT_EQ(profile_rows(), 0);
  EXPECT_EQ(keyring_item("oc"), std::nullopt);
}

TEST_F(LoginCommands, EnsureReadyMarksAReadyOpenCodeProfileWithoutItsItem) {
  exec("INSERT INTO login_profiles (id, provider, display_name, auth_type, status, created_at, updated_at) "
       "VALUES ('oc-gone', 'opencode', 'OC', 'opencode_auth', 'ready', 1, 1)");
  auto refused = call("ensure_login_profile_ready", R"({"profileId":"oc-gone"})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Log in to OpenCode in Managed Accounts.");
  auto row = read(db::login_profiles::get_login_profile, "oc-gone");
  EXPECT_EQ(row->status, "auth_missing");
  EXPECT_EQ(row->status_message, "Log in to OpenCode in Managed Accounts.");
  EXPECT_NE(backend_log_text().find("[LOGIN_PROFILE] event=credentials_unavailable profile_id=oc-gone reason=Login "
                                    "profile credentials are missing. Reconnect this profile in Logins and try "
                                    "again.\n"),
            std::string::npos);
  auto events = recorded_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second, (common::Json{{"profileId", "oc-gone"}, {"status", "auth_missing"}}));

  ok("upsert_login_profile", R"({"request":{"id":"cx","provider":"codex","displayName":"C","authType":"codex_api_key",
      "secret":"sk-proj-0123456789abcdefghijklmn"}})");
  ASSERT_TRUE(write(db::login_profiles::mark_login_profile_status, "cx", "ready", std::nullopt, std::nullopt, kStart));
  auto ready = ok("ensure_login_profile_ready", R"({"profileId":"cx"})");
  EXPECT_EQ(ready["status"], "ready");
  EXPECT_EQ(ready.dump().find("sk-proj"), std::string::npos);
}

TEST_F(LoginCommands, SaveAndDeleteCallTheLifecycleHooks) {
  auto lifecycle = std::make_shared<login_profiles::ProfileLifecycle>();
  std::vector<std::string> calls;
  lifecycle->end_readiness_generation = [&](std::string_view id) { calls.push_back("end " + std::string(id)); };
  lifecycle->stop_pending_sign_in = [&](std::string_view id) { calls.push_back("stop " + std::string(id)); };
  lifecycle->after_opencode_auth_saved = [&](const app::AppHandle&, const login_profiles::LoginProfile& saved) -> Result<login_profiles::LoginProfile> {
    calls.push_back("check " + saved.id);
    auto checking = saved;
    checking.status = "checking";
    return checking;
  };
  app->manage(lifecycle);

  auto checking = ok("upsert_login_profile", R"({"request":{"id":" oc ","provider":"OpenCode","displayName":"OC",
      "authType":"opencode_auth","secret":"{}"}})");
  EXPECT_EQ(checking["status"], "checking");
  ok("upsert_login_profile", R"({"request":{"id":"oc","provider":"opencode","displayName":"Renamed",
      "authType":"opencode_auth"}})");  // no new document: no check
  ok("delete_login_profile", R"({"profileId":"oc"})");
  EXPECT_EQ(calls, (std::vector<std::string>{"end oc", "check oc", "end oc", "end oc", "stop oc"}));
}

}  // namespace
