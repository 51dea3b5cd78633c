// The login-profile listing commands, driven through the command table with a real store managed
// by the application handle.
#include "db/login_profiles/login_profiles.h"
#include "commands/page_commands.h"
#include "ipc/command_registry.h"
#include "support/store_fixture.h"
#include "support/test_app.h"

namespace {

using command_registry::OrderedJson;
using command_registry::Payload;
using command_registry::Reply;

// Runs commands by name through a command table, as a caller would, and checks the JSON replies.
// SetUp builds an application handle, gives it the fixture's store and registers the login
// commands; ok then invokes one with an empty payload. One test goes from an empty list to a
// stored profile with a running job, the other uses a handle that was given no store.
class LoginListingCommands : public test_support::StoreFixture {
 public:
  void SetUp() override {
    StoreFixture::SetUp();
    app.emplace(test_support::make_test_app(dir.path()));
    // The commands find the store through the handle, so this has to come before any of them is
    // invoked.
    app->manage(store);
    page_commands::register_login_commands(table);
  }

  OrderedJson ok(std::string_view name) {
    auto r = command_registry::invoke_and_wait(table, *app, name, Payload{});
    EXPECT_TRUE(r) << name << ": " << r.error();
    // A failed command is reported above and yields a null value here, so the test goes on without
    // reading a missing reply.
    return r ? *r : OrderedJson();
  }

  std::optional<app::AppHandle> app;
  command_registry::CommandTable table;
};

TEST_F(LoginListingCommands, LoginProfileListsReplyWithTheirRecords) {
  EXPECT_EQ(ok("list_login_profiles"), OrderedJson::array());
  db::LoginProfile profile;
  profile.id = "p1";
  profile.provider = "codex";
  profile.display_name = "Work";
  profile.auth_type = "codex_api_key";
  profile.status = "ready";
  // The keys are out of order at both levels on purpose: b before a, and d before c.
  profile.config = common::Json::parse(R"({"b":[1,{"d":2,"c":3}],"a":"x"})");
  ASSERT_TRUE(write(db::login_profiles::write_login_profile_metadata, profile, std::string("login-profile:p1:primary"), true));
  exec("INSERT INTO agent_run_ledger (run_id, assistant_node_id, status, phase, started_at, updated_at, "
       "login_profile_id) VALUES ('r1', 'a1', 'running', 'running', 1, 1, 'p1')");
  auto profiles = ok("list_login_profiles");
  ASSERT_EQ(profiles.size(), 1u);
  EXPECT_EQ(profiles[0]["displayName"], "Work");
  // Object keys come back sorted, a before b and c before d, while the array keeps its order with
  // 1 first.
  EXPECT_EQ(profiles[0]["config"].dump(), R"({"a":"x","b":[1,{"c":3,"d":2}]})");
  EXPECT_FALSE(profiles[0].contains("secretRef")) << "the vault key never leaves the back end";
  auto runs = ok("list_active_login_profile_runs");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["runId"], "r1");
}

TEST_F(LoginListingCommands, WithoutTheStoreTheDispatchNamesTheMissingState) {
  // The table is the same as in the other test, so the unmanaged store is what makes the command
  // fail.
  app::AppHandle bare = test_support::make_test_app(dir.path());
  auto r = command_registry::invoke_and_wait(table, bare, "list_login_profiles", Payload{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "state not managed for field `db` on command `list_login_profiles`. You must call `.manage()` before "
            "using this command");
}

}  // namespace
