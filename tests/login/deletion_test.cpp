// Deleting a login profile: row and secret go together, or the row comes back.
#include "login/profile_deletion.h"

#include "profiles_fixture.h"

namespace {

using login_test::FakeKeyring;
using login_test::ProfilesFixture;

class ProfileDeletion : public ProfilesFixture {
 public:
  Status remove(const std::string& id) { return login_profiles::delete_login_profile_with_vault(*store, vault, id); }
  void SetUp() override {
    ProfilesFixture::SetUp();
    saved(request("claude", "claude_api_key", "sk-ant-api03-0000000000000000-abcd", "p1"));
    saved(request("claude", "claude_oauth", {}, "p2"));  // p2 takes the default
  }
};

TEST_F(ProfileDeletion, RefusedWhileLiveRunsUseTheProfile) {
  add_run("r1", "a1", std::string("p1"));
  add_run("r2", "a2", std::string("p1"), "starting");
  add_run("r3", "a3", std::string("p1"), "completed");
  auto refused = remove("p1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "cannot delete login profile while 2 active run(s) use it");
  EXPECT_EQ(profile_rows(), 2);
  EXPECT_TRUE(item("p1"));
}

TEST_F(ProfileDeletion, RemovesRowAndSecretAndAnOrphanedItem) {
  ASSERT_TRUE(remove("p1"));
  EXPECT_EQ(profile_rows(), 1);
  EXPECT_EQ(item("p1"), std::nullopt);

  put_item("ghost", "sk-left-behind");
  ASSERT_TRUE(remove("ghost")) << "no row, but the item goes";
  EXPECT_EQ(item("ghost"), std::nullopt);
  EXPECT_TRUE(remove("never-existed"));
}

TEST_F(ProfileDeletion, AVaultFailureRestoresTheRowAsItWas) {
  exec("UPDATE login_profiles SET is_default = 1 WHERE id = 'p1'");  // both defaults, as a restore may leave
  auto before = read(db::login_profiles::get_login_profile, "p1");
  keyring.inject(FakeKeyring::Fault::delete_fails);
  auto failed = remove("p1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Platform secure storage failure: the item could not be deleted");
  EXPECT_EQ(*read(db::login_profiles::get_login_profile, "p1"), *before);
  EXPECT_EQ(text("SELECT secret_ref FROM login_profiles WHERE id = 'p1'"), "login-profile:p1:primary");
  EXPECT_TRUE(read(db::login_profiles::get_login_profile, "p2")->is_default) << "the restore clears no other default";

  exec("CREATE TRIGGER refuse BEFORE INSERT ON login_profiles BEGIN SELECT RAISE(ABORT, 'row refused'); END");
  auto both = remove("p1");
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error(),
            "Platform secure storage failure: the item could not be deleted; also failed to restore login profile "
            "after credential deletion failed: row refused");
}

}  // namespace
