// The launch gate over a real store and an in-memory keyring: which profiles may start a run, and
// how a profile whose secret is gone is marked.
#include "login/launch_gate.h"

#include "profiles_fixture.h"

namespace {

using login_test::backend_log_text;
using login_test::ProfilesFixture;

// Each test writes a profile row with seed, places a secret in the in-memory keyring with
// put_item, and then calls gate, which runs the launch check on the fixture's application, store
// and vault. The outcome is checked in the returned result, the stored row, the recorded events
// and the back-end log. A refusal over the status, provider or auth type leaves the row alone,
// while a secret that is missing, blank or out of reach leads to an attempt to mark the row
// auth_missing.
class LaunchGate : public ProfilesFixture {
 public:
  // A row as stored, written directly: the gate must cope with rows no save would write.
  void seed(const std::string& id, const std::string& provider, const std::string& auth_type,
            const std::string& status) {
    exec("INSERT INTO login_profiles (id, provider, display_name, auth_type, status, is_default, created_at, "
         "updated_at) VALUES ('" + id + "', '" + provider + "', 'Work', '" + auth_type + "', '" + status +
         "', 1, 10, 10)");
  }
  Result<login_profiles::LoginProfile> gate(const std::string& id) {
    return login_profiles::ensure_login_profile_ready_with_vault(*app, *store, vault, id);
  }
};

TEST_F(LaunchGate, RefusalsThatMarkNothing) {
  // Each case has one thing wrong: the first two the status, the third the letter case of the
  // provider, the fourth an auth type of another provider. An unmatched provider gets the general
  // text, and the fourth case names Claude, so the text follows the provider and not the auth
  // type.
  struct Case {
    const char* id;
    const char* provider;
    const char* auth_type;
    const char* status;
    const char* error;
  } cases[] = {
      {"checking", "codex", "codex_api_key", "checking", "Log in to Codex in Managed Accounts."},
      {"already-missing", "claude", "claude_api_key", "auth_missing", "Log in to Claude in Managed Accounts."},
      {"upper-case", "Codex", "codex_api_key", "ready", "Open Managed Accounts and log in to this coding agent."},
      {"foreign-type", "claude", "codex_api_key", "ready", "Log in to Claude in Managed Accounts."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    seed(c.id, c.provider, c.auth_type, c.status);
    // A usable secret is present in each case, so the refusal cannot come from the keyring.
    put_item(c.id, "sk-present");
    auto r = gate(c.id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(read(db::login_profiles::get_login_profile, c.id)->status, c.status);
  }
  auto missing = gate("no-such-profile");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "login profile not found: no-such-profile");
  // Checked after the loop, so it covers the four cases as well as the unknown id.
  EXPECT_TRUE(recorded_events().empty());
  EXPECT_EQ(backend_log_text().find("profile_id=no-such-profile"), std::string::npos);
}

TEST_F(LaunchGate, AReadyProfileWithItsSecretPassesUnchanged) {
  seed("ok", "codex", "codex_api_key", "ready");
  // The spaces around the secret do not count against it; only a secret with nothing but
  // whitespace is refused as empty, as the blank case of the next test shows.
  put_item("ok", "  sk-live  ");
  auto before = read(db::login_profiles::get_login_profile, "ok");
  auto r = gate("ok");
  ASSERT_TRUE(r) << r.error();
  // Whole records are compared, so a changed timestamp would fail the test as surely as a changed
  // status.
  EXPECT_EQ(*r, *before);
  EXPECT_EQ(*read(db::login_profiles::get_login_profile, "ok"), *before) << "nothing written";
  EXPECT_TRUE(recorded_events().empty());
}

TEST_F(LaunchGate, AMissingOrBlankSecretMarksTheProfileAuthMissing) {
  struct Case {
    const char* id;
    const char* provider;
    const char* auth_type;
    // With nullopt no item is stored at all; a whitespace string is stored, so the vault finds an
    // item with nothing usable in it.
    std::optional<std::string> secret;
    const char* reason;
    const char* error;
  } cases[] = {
      {"oc-missing", "opencode", "opencode_auth", std::nullopt,
       "Login profile credentials are missing. Reconnect this profile in Logins and try again.",
       "Log in to OpenCode in Managed Accounts."},
      {"blank", "claude", "claude_api_key", std::string(" \n\t "), "stored credential is empty",
       "Log in to Claude in Managed Accounts."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    seed(c.id, c.provider, c.auth_type, "ready");
    // seed leaves plan_type out, so it is filled here to show that the mark clears it.
    exec("UPDATE login_profiles SET plan_type = 'pro' WHERE id = '" + std::string(c.id) + "'");
    if (c.secret) put_item(c.id, *c.secret);
    // Moves the clock away from the seeded time of 10, so that both stamps checked below must come
    // from the mark.
    set_now(kStart + 7);
    // The cases share one event list, so the second case starts with the first one's event already
    // in it.
    const size_t events_before = recorded_events().size();
    auto r = gate(c.id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);

    auto marked = read(db::login_profiles::get_login_profile, c.id);
    EXPECT_EQ(marked->status, "auth_missing");
    EXPECT_EQ(marked->status_message, c.error);
    EXPECT_EQ(marked->plan_type, std::nullopt);
    EXPECT_EQ(marked->last_checked_at, kStart + 7);
    EXPECT_EQ(marked->updated_at, kStart + 7);

    auto events = recorded_events();
    ASSERT_EQ(events.size(), events_before + 1);
    EXPECT_EQ(events.back().first, "login-profiles:changed");
    EXPECT_EQ(events.back().second, (common::Json{{"profileId", c.id}, {"status", "auth_missing"}}));
    // The profile carries the login text, while the exact reason goes to the log. The newline at
    // the end of the pattern makes the reason match to the end of its line.
    EXPECT_NE(backend_log_text().find("] [LOGIN_PROFILE] event=credentials_unavailable profile_id=" + std::string(c.id) +
                                      " reason=" + c.reason + "\n"),
              std::string::npos);

    // Now refused at the status, without another mark.
    EXPECT_EQ(gate(c.id).error(), c.error);
    EXPECT_EQ(recorded_events().size(), events_before + 1);
  }
}

TEST_F(LaunchGate, AFailedMarkStillAnswersWithTheLoginText) {
  seed("locked", "codex", "codex_api_key", "ready");
  put_item("locked", "sk");
  keyring.inject(login_test::FakeKeyring::Fault::locked);
  // The trigger aborts updates to the table, so the gate can read the row but not mark it. The row
  // has to be seeded first only in the sense that inserts are unaffected by it.
  exec("CREATE TRIGGER refuse BEFORE UPDATE ON login_profiles BEGIN SELECT RAISE(ABORT, 'row refused'); END");
  auto r = gate("locked");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Log in to Codex in Managed Accounts.");
  EXPECT_TRUE(recorded_events().empty()) << "no event without a written mark";
  // The reason is logged although the mark failed. Only the start of the storage error is matched,
  // not the keyring's own text.
  EXPECT_NE(backend_log_text().find("profile_id=locked reason=Couldn't access platform secure storage: "),
            std::string::npos);
}

}  // namespace
