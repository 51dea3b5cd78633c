/*
 * Checks how login profile rows are stored, listed, made default and deleted, by running the
 * db::login_profiles functions through the fixture's read and write. Profiles are built in memory,
 * written, and then looked at again through the listing, the single read or plain SQL. The default
 * mark ties rows of one provider together, so the order of the writes and the clock at each write
 * decide what later checks see. Rows in agent_run_ledger are the other shared state: a live run
 * there blocks the delete of its profile.
 */
#include "db/login_profiles/login_profiles.h"
#include "settings_store_fixture.h"

namespace {

using db::LoginProfile;

class LoginProfileRows : public settings_test::StoreFixture {
 public:
  // The fixed values matter to the tests: created_at 50, the hint and updated_at 100 differ from
  // what a later write passes or the clock gives, so a kept value can be told from a replaced one.
  static LoginProfile profile(const std::string& id, const std::string& provider, bool is_default,
                              int64_t updated_at = 100) {
    LoginProfile p;
    p.id = id;
    p.provider = provider;
    p.display_name = "Name " + id;
    p.auth_type = provider + "_api_key";
    p.redacted_hint = "sk-abcd...wxyz";
    p.config = {{"region", "eu"}};
    p.status = "unchecked";
    p.is_default = is_default;
    p.created_at = 50;
    p.updated_at = updated_at;
    return p;
  }

  // Returns the row as the store reports it after the write, not the argument, so callers can see
  // which fields were kept from an older row. A failed write fails the test and yields an empty
  // profile.
  LoginProfile write_profile(const LoginProfile& p, std::optional<std::string> secret_ref = std::nullopt,
                             bool clear_other_defaults = true) {
    auto r = StoreFixture::write(db::login_profiles::write_login_profile_metadata, p, secret_ref, clear_other_defaults);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : LoginProfile{};
  }

  // Ids come back in listing order, which the two-default check below relies on.
  std::vector<std::string> defaults_of(const std::string& provider) {
    std::vector<std::string> ids;
    auto profiles = read(db::login_profiles::list_login_profiles);
    EXPECT_TRUE(profiles) << profiles.error();
    for (const auto& p : profiles.value_or(std::vector<LoginProfile>{}))
      if (p.provider == provider && p.is_default) ids.push_back(p.id);
    return ids;
  }

  // Read with SQL because the secret reference is not part of the profile that the reads return.
  std::optional<std::string> secret_ref(const std::string& id) {
    return text("SELECT secret_ref FROM login_profiles WHERE id = '" + id + "'");
  }
};

TEST_F(LoginProfileRows, WritingADefaultClearsTheProvidersOtherMarks) {
  write_profile(profile("p1", "codex", true));
  set_now(kStart + 10);
  auto second = write_profile(profile("p2", "codex", true, 777));
  EXPECT_EQ(defaults_of("codex"), (std::vector<std::string>{"p2"}));
  EXPECT_EQ(second.updated_at, 777) << "the written row takes its own updated_at";
  // The row that loses its mark is stamped with the store's clock, so the clock is moved before
  // the second write to make that visible.
  EXPECT_EQ(read(db::login_profiles::get_login_profile, "p1")->updated_at, kStart + 10);

  // Without clear_other_defaults both keep the mark (the restore of a failed delete).
  write_profile(profile("p1", "codex", true), std::nullopt, false);
  // p2 comes first because both are defaults and its updated_at of 777 is newer than the 100 of
  // p1.
  EXPECT_EQ(defaults_of("codex"), (std::vector<std::string>{"p2", "p1"}));

  // A write with is_default false leaves the provider without a default when it held it.
  write_profile(profile("p1", "codex", false));
  // Both writes are needed: the first takes the mark from p1 only, and p2 still holds its own
  // until this one.
  write_profile(profile("p2", "codex", false));
  EXPECT_TRUE(defaults_of("codex").empty());
}

TEST_F(LoginProfileRows, UpsertKeepsProviderCreatedAtSecretRefAndHintWhenNotGiven) {
  write_profile(profile("p1", "codex", false), std::string("login-profile:p1:primary"));
  auto changed = profile("p1", "claude", false);
  changed.created_at = 999;
  changed.redacted_hint = std::nullopt;
  changed.status_message = std::nullopt;
  changed.last_checked_at = std::nullopt;
  // No secret reference is passed here, and the differing provider and created_at of 999 are
  // ignored in favour of the stored codex and 50.
  auto stored = write_profile(changed);
  EXPECT_EQ(stored.provider, "codex");
  EXPECT_EQ(stored.created_at, 50);
  EXPECT_EQ(stored.redacted_hint, "sk-abcd...wxyz");
  EXPECT_EQ(secret_ref("p1"), "login-profile:p1:primary");

  // Absent message, plan type and check time clear the stored ones.
  ASSERT_TRUE(write(db::login_profiles::mark_login_profile_status, "p1", "ready", std::string("ok"), std::string("pro"), 1234));
  auto marked = read(db::login_profiles::get_login_profile, "p1");
  EXPECT_EQ(marked->last_checked_at, 1234);
  // Marking a status moves updated_at to the check time as well, from 100 to 1234.
  EXPECT_EQ(marked->updated_at, 1234);
  stored = write_profile(changed);
  EXPECT_EQ(stored.status_message, std::nullopt);
  EXPECT_EQ(stored.plan_type, std::nullopt);
  EXPECT_EQ(stored.last_checked_at, std::nullopt);

  auto missing = write(db::login_profiles::mark_login_profile_status, "nope", "ready", std::nullopt, std::nullopt, 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "login profile not found: nope");
  // Marking an unknown id is an error and does not insert a row for it.
  EXPECT_EQ(integer("SELECT COUNT(*) FROM login_profiles"), 1);
}

TEST_F(LoginProfileRows, SetDefaultIsAllOrNothing) {
  write_profile(profile("c1", "codex", true));
  write_profile(profile("c2", "codex", false));
  write_profile(profile("k1", "claude", true));

  // k1 exists but belongs to claude, so the call fails on ownership, not on a missing row.
  auto foreign = write(db::login_profiles::set_default_login_profile, "codex", std::string("k1"));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), "login profile k1 does not belong to provider codex");
  EXPECT_EQ(defaults_of("codex"), (std::vector<std::string>{"c1"})) << "the clearing was rolled back";

  ASSERT_TRUE(write(db::login_profiles::set_default_login_profile, "codex", std::string("c2")));
  EXPECT_EQ(defaults_of("codex"), (std::vector<std::string>{"c2"}));
  EXPECT_EQ(defaults_of("claude"), (std::vector<std::string>{"k1"}));
  // Passing no id clears the provider's mark without naming a successor.
  ASSERT_TRUE(write(db::login_profiles::set_default_login_profile, "codex", std::nullopt));
  EXPECT_TRUE(defaults_of("codex").empty());
}

TEST_F(LoginProfileRows, ListOrdersByProviderThenDefaultThenNewest) {
  write_profile(profile("c-def", "codex", true, 2));  // written first: later writes do not clear its mark
  write_profile(profile("o1", "opencode", false, 5));
  write_profile(profile("c-old", "codex", false, 1));
  write_profile(profile("c-new", "codex", false, 9));
  write_profile(profile("k1", "claude", false, 3));
  auto listed = read(db::login_profiles::list_login_profiles);
  ASSERT_TRUE(listed) << listed.error();
  std::vector<std::string> ids;
  for (const auto& p : *listed) ids.push_back(p.id);
  // Providers sort by name. Within codex the default leads although its updated_at of 2 is older
  // than the 9 of c-new; the rest go 9, then 1.
  EXPECT_EQ(ids, (std::vector<std::string>{"k1", "c-def", "c-new", "c-old", "o1"}));
}

TEST_F(LoginProfileRows, DeleteRefusesWhileLiveRunsUseTheProfile) {
  write_profile(profile("p1", "codex", true), std::string("login-profile:p1:primary"));
  add_run("r1", "a1", std::string("p1"));
  // A live run on another profile id, there to show that the count in the refusal is per profile:
  // it says 1, not 2.
  add_run("r-other", "a2", std::string("p2"));
  auto refused = write(db::login_profiles::delete_login_profile_metadata, "p1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "cannot delete login profile while 1 active run(s) use it");
  EXPECT_EQ(integer("SELECT COUNT(*) FROM login_profiles"), 1);

  // Each way a run stops holding its profile.
  const char* release[] = {"UPDATE agent_run_ledger SET status = 'completed' WHERE run_id = 'r1'",
                           "UPDATE agent_run_ledger SET cleanup_completed = 1 WHERE run_id = 'r1'",
                           "UPDATE agent_run_ledger SET status = 'needs_user_action' WHERE run_id = 'r1'",
                           "UPDATE agent_run_ledger SET terminal_status = 'failed' WHERE run_id = 'r1'"};
  // Every round starts from a live run and a stored profile, and changes one column, so each
  // statement is proved to be enough by itself. The restore at the end of a round is what gives
  // the next one a row to delete.
  for (const char* sql : release) {
    SCOPED_TRACE(sql);
    exec_script("UPDATE agent_run_ledger SET status = 'running', cleanup_completed = 0, terminal_status = NULL");
    // Proves the reset made the run live again; without it a later delete could succeed because of
    // the previous round's release.
    EXPECT_FALSE(write(db::login_profiles::delete_login_profile_metadata, "p1"));
    exec_script(sql);
    auto deleted = write(db::login_profiles::delete_login_profile_metadata, "p1");
    ASSERT_TRUE(deleted) << deleted.error();
    // Two layers: the result tells whether the call worked, the optional inside tells whether
    // there was a row to delete.
    ASSERT_TRUE(*deleted);
    EXPECT_EQ((*deleted)->profile.id, "p1");
    EXPECT_EQ((*deleted)->secret_ref, "login-profile:p1:primary");
    // Put it back the way the login subsystem restores a row.
    write_profile((*deleted)->profile, (*deleted)->secret_ref, false);
  }
  exec_script("DELETE FROM login_profiles");
  // r1 was released by the last round, so nothing refuses here and a missing row gives an empty
  // optional, not an error.
  auto absent = write(db::login_profiles::delete_login_profile_metadata, "p1");
  ASSERT_TRUE(absent) << absent.error();
  EXPECT_EQ(*absent, std::nullopt);
}

TEST_F(LoginProfileRows, ActiveRunsListedNewestFirst) {
  add_run("r-old", "a1", std::string("p1"), "running", 10);
  add_run("r-new", "a2", std::string("p2"), "spawning", 20);
  add_run("r-none", "a3", std::nullopt, "running", 30);
  add_run("r-done", "a4", std::string("p1"), "failed_runtime", 40);
  auto runs = read(db::login_profiles::list_active_login_profile_runs);
  ASSERT_TRUE(runs) << runs.error();
  // r-none has no profile and r-done has ended as failed_runtime, which leaves two. The spawning
  // run counts as active. No profile rows are written in this test, so the listing does not depend
  // on them.
  ASSERT_EQ(runs->size(), 2u);
  EXPECT_EQ(to_json(runs->front()).dump(),
            R"({"loginProfileId":"p2","runId":"r-new","assistantNodeId":"a2","workspaceId":null,"agentType":null,)"
            R"("status":"spawning","phase":"agent","updatedAt":20})");
  EXPECT_EQ(runs->back().run_id, "r-old");
}

TEST_F(LoginProfileRows, RowReaderToleratesBadConfigButNotWrongTypes) {
  exec_script("INSERT INTO login_profiles (id, provider, display_name, auth_type, config_json, is_default, created_at, "
       "updated_at) VALUES ('bad', 'codex', 'B', 'codex_api_key', 'not json', 7, 1, 2), "
       "('empty', 'codex', 'E', 'codex_api_key', '{}', 0, 1, 2)");
  for (const char* id : {"bad", "empty"}) {
    auto p = read(db::login_profiles::get_login_profile, id);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->config, common::Json::object()) << id;
  }
  // The stored 7 reads as true: a nonzero flag is enough.
  EXPECT_TRUE(read(db::login_profiles::get_login_profile, "bad")->is_default);
  // The exact text fixes key order and the nulls for absent values. The secret reference has no
  // key in it, and the status is unchecked although the insert gave none.
  EXPECT_EQ(to_json(*read(db::login_profiles::get_login_profile, "empty")).dump(),
            R"({"id":"empty","provider":"codex","displayName":"E","authType":"codex_api_key","redactedHint":null,)"
            R"("config":{},"status":"unchecked","statusMessage":null,"planType":null,"isDefault":false,)"
            R"("createdAt":1,"updatedAt":2,"lastCheckedAt":null})");
  EXPECT_EQ(read(db::login_profiles::get_login_profile, "nope").error(), "login profile not found: nope");

  // Text in a number column makes this row unreadable, in contrast to the bad config text above,
  // which just reads as an empty object.
  exec_script("UPDATE login_profiles SET created_at = 'soon' WHERE id = 'bad'");
  // A row that cannot be read is left out of the listing; the others still list.
  auto list = read(db::login_profiles::list_login_profiles);
  ASSERT_TRUE(list) << list.error();
  // The row named empty is still there; without this check the loop below would pass on an empty
  // list.
  EXPECT_FALSE(list->empty());
  for (const auto& profile : *list) EXPECT_NE(profile.id, "bad");
}

}  // namespace
