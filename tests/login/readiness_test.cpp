// The readiness coordinator with stand-in adapters (shell scripts run as the check's child): one
// check per profile, superseded checks, checks of deleted profiles, the Codex key home, the OpenCode
// check keeping what arrives, the save and import paths that start checks, and the run-time marks.
#include "login/readiness_coordinator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "db/model_catalogs/catalog_snapshots.h"
#include "commands/page_commands.h"
#include "ipc/command_registry.h"
#include "login/login_import.h"
#include "login/profile_deletion.h"
#include "login/profile_lifecycle.h"
#include "login/provider_failure_marks.h"
#include "process/child_groups.h"
#include "profiles_fixture.h"
#include "support/eventually.h"

namespace {

namespace fs = std::filesystem;
using common::Json;
using command_registry::Payload;
using login_test::LoginProfile;

class Readiness : public login_test::ProfilesFixture {
 public:
  void SetUp() override {
    ProfilesFixture::SetUp();
    app->manage(store);
    app->manage(std::make_shared<login_profiles::KeyringOverride>(login_profiles::KeyringOverride{&keyring}));
    app->manage(std::make_shared<login_profiles::ProfileLifecycle>(login_profiles::account_check_lifecycle(store)));
    page_commands::register_login_commands(table);
    for (int n = 1; n <= 3; ++n) ASSERT_EQ(::mkfifo(gate(n).c_str(), 0600), 0);
  }

  // Per provider, the shell script that plays the adapter ("$1" is the mode flag).
  void stand_in(std::map<std::string, std::string> scripts) {
    auto overrides = std::make_shared<login_profiles::AccountCheckOverrides>();
    overrides->program = [scripts](const app::AppHandle&, std::string_view provider) -> Result<std::vector<std::string>> {
      auto it = scripts.find(std::string(provider));
      if (it == scripts.end()) return fail("Quillbay's managed Codex runtime could not be installed or repaired: offline");
      return std::vector<std::string>{"/bin/sh", "-c", it->second, "sh"};
    };
    app->manage(overrides);
  }
  // A script line that blocks until release(n) is called, n counting the children that ran it.
  fs::path gate(int n) const { return dir.path() / ("gate" + std::to_string(n)); }
  std::string wait_for_gate() const {
    const std::string count = (dir.path() / "count").string();
    return "n=$(( $(cat '" + count + "' 2>/dev/null || echo 0) + 1 )); echo $n > '" + count + "'; read -r _ < '" +
           (dir.path() / "gate").string() + "'$n; ";
  }
  // Waits until the n-th gated child has started.
  void await_child(int n) {
    EXPECT_TRUE(test_support::eventually([&] {
      std::ifstream in(dir.path() / "count");
      int started = 0;
      return in >> started && started >= n;
    })) << "child " << n << " never started";
  }
  // Opens the gate once its child waits there (ENXIO until a reader has it open).
  void release(int n) {
    int fd = -1;
    ASSERT_TRUE(test_support::eventually([&] { return (fd = ::open(gate(n).c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }))
        << "nobody waited at gate " << n;
    EXPECT_EQ(::write(fd, "go\n", 3), 3);
    ::close(fd);
  }

  // Waits until the profile's check has ended; its verdict has been written and emitted by then.
  void wait_until_done(const std::string& id) {
    ASSERT_TRUE(test_support::eventually([&] { return !login_profiles::readiness_check_running(id); }));
  }
  LoginProfile stored(const std::string& id) {
    return store->read([&](db::ReadTx& tx) { return db::login_profiles::get_login_profile(tx, id); }).value();
  }
  command_registry::Reply call(std::string_view name, const std::string& args) {
    return command_registry::invoke_and_wait(table, *app, name, Payload::parse(args).value());
  }
  size_t events_with(const std::string& status) {
    size_t n = 0;
    for (const auto& [name, payload] : recorded_events()) n += name == "login-profiles:changed" && payload["status"] == status;
    return n;
  }
  LoginProfile claude_key(const std::string& id, const std::string& base_url) {
    auto r = request("claude", "claude_api_key", "sk-ant-api03-secret-of-this-profile", id);
    r.config = Json{{"anthropic_base_url", base_url}};
    return saved(r);
  }

  command_registry::CommandTable table;
};

TEST_F(Readiness, OneCheckPerProfileAndTheVerdictWrittenOnce) {
  stand_in({{"claude", wait_for_gate() + R"(echo '{"status":"ready","message":"Claude ok","planType":"max"}')"}});
  claude_key("c1", "http://one");
  auto first = call("check_login_profile_readiness", R"({"profileId":"c1","providers":null})");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)["status"], "checking");
  EXPECT_EQ((*first)["statusMessage"], "Testing account credentials without starting an agent run.");
  auto second = call("check_login_profile_readiness", R"({"profileId":"c1"})");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ((*second)["status"], "checking");
  release(1);
  wait_until_done("c1");
  const LoginProfile done = stored("c1");
  EXPECT_EQ(done.status, "ready");
  EXPECT_EQ(done.status_message, "Claude ok");
  EXPECT_EQ(done.plan_type, "max");
  EXPECT_EQ(events_with("checking"), 1u);
  EXPECT_EQ(events_with("ready"), 1u);
}

// The application's shutdown ends a check's child: that is no verdict on the account. Nothing is
// written (the profile stays "checking", which the next start resets), whatever the child's end
// would have been read as.
TEST_F(Readiness, ACheckEndedByTheShutdownWritesNoVerdict) {
  stand_in({{"claude", wait_for_gate() + R"(echo '{"status":"ready","message":"Claude ok"}')"}});
  claude_key("c1", "http://one");
  ASSERT_TRUE(call("check_login_profile_readiness", R"({"profileId":"c1"})"));
  await_child(1);
  app->stop_services();
  EXPECT_GE(child_groups::end_child_process_groups(), 1u);
  wait_until_done("c1");
  const LoginProfile after = stored("c1");
  EXPECT_EQ(after.status, "checking");
  EXPECT_EQ(after.status_message, "Testing account credentials without starting an agent run.");
  EXPECT_EQ(events_with("checking"), 1u);
  for (const char* verdict : {"ready", "unknown_error", "invalid", "auth_missing"}) EXPECT_EQ(events_with(verdict), 0u);
}

TEST_F(Readiness, ASaveDuringACheckSupersedesItAndTheNewSettingsAreChecked) {
  stand_in({{"claude", wait_for_gate() + R"(echo "{\"status\":\"ready\",\"message\":\"base $ANTHROPIC_BASE_URL\"}")"}});
  claude_key("c2", "http://old");
  ASSERT_TRUE(call("check_login_profile_readiness", R"({"profileId":"c2"})"));
  await_child(1);
  auto resaved = call("upsert_login_profile", R"({"request":{"id":"c2","provider":"claude","displayName":"Work",
      "authType":"claude_api_key","config":{"anthropic_base_url":"http://new"}}})");
  ASSERT_TRUE(resaved) << resaved.error();
  release(1);  // the first attempt answers for the old settings: superseded
  release(2);  // the second attempt, with the saved settings
  wait_until_done("c2");
  EXPECT_EQ(stored("c2").status_message, "base http://new");
  EXPECT_NE(login_test::backend_log_text().find("event=readiness_superseded profile_id=c2 old_generation="), std::string::npos);
}

TEST_F(Readiness, ADeletedProfilesCheckEndsInTheLogAndFailuresAreClassified) {
  stand_in({{"claude", wait_for_gate() + "echo 'HTTP 401 sk-ant-api03-secret-of-this-profile' >&2; exit 1"}});
  claude_key("c3", "http://x");
  ASSERT_TRUE(call("check_login_profile_readiness", R"({"profileId":"c3"})"));
  await_child(1);
  ASSERT_TRUE(call("delete_login_profile", R"({"profileId":"c3"})"));
  release(1);
  wait_until_done("c3");
  EXPECT_NE(login_test::backend_log_text().find(
                "event=readiness_check_error profile_id=c3 reason=login profile not found: c3"),
            std::string::npos);

  // The same failure for a live profile: its provider's login text, the secret never logged.
  claude_key("c4", "http://x");
  ASSERT_TRUE(call("check_login_profile_readiness", R"({"profileId":"c4"})"));
  release(2);
  wait_until_done("c4");
  EXPECT_EQ(stored("c4").status, "auth_missing");
  EXPECT_EQ(stored("c4").status_message, "Log in to Claude in Managed Accounts.");
  const std::string log = login_test::backend_log_text();
  EXPECT_NE(log.find("event=readiness_failed profile_id=c4 status=auth_missing reason=HTTP 401 [REDACTED_CLAUDE_TOKEN]"),
            std::string::npos);
  EXPECT_EQ(log.find("secret-of-this-profile"), std::string::npos);
}

TEST_F(Readiness, CheckAllStartsTheOthersAndARuntimeThatCannotInstallIsARuntimeError) {
  stand_in({{"claude", wait_for_gate() + R"(echo '{"status":"ready"}')"}});
  claude_key("c5", "http://x");
  saved(request("codex", "codex_api_key", "sk-proj-0123456789abcdefghij", "x5"));
  ASSERT_TRUE(call("check_login_profile_readiness", R"({"profileId":"c5"})"));
  auto all = call("check_all_login_profile_readiness", "{}");
  ASSERT_TRUE(all) << all.error();
  ASSERT_EQ(all->size(), 2u);
  for (const auto& p : *all) {
    if (p["id"] == "c5") {
      EXPECT_EQ(p["status"], "checking");
    }
  }
  wait_until_done("x5");
  EXPECT_EQ(stored("x5").status, "runtime_error");
  EXPECT_EQ(stored("x5").status_message, "Quillbay's managed Codex runtime could not be installed or repaired: offline");
  release(1);
  wait_until_done("c5");
  EXPECT_EQ(stored("c5").status, "ready");
  EXPECT_EQ(events_with("checking"), 2u);  // c5 was not started twice
}

TEST_F(Readiness, ACodexKeyProfileIsCheckedWithAKeyHome) {
  stand_in({{"codex", R"(auth=$(cat "$CODEX_HOME/auth.json"); mode=$(stat -c %a "$CODEX_HOME/auth.json");
      case "$auth" in *'"auth_mode":"apikey"'*) ;; *) exit 5;; esac
      case "$auth" in *'"OPENAI_API_KEY":"sk-proj-0123456789abcdefghij"'*) ;; *) exit 6;; esac
      echo "{\"status\":\"ready\",\"message\":\"mode $mode\",\"planType\":\"api\"}")"}});
  saved(request("codex", "codex_api_key", "sk-proj-0123456789abcdefghij", "x6"));
  ASSERT_TRUE(call("check_login_profile_readiness", R"({"profileId":"x6"})"));
  wait_until_done("x6");
  EXPECT_EQ(stored("x6").status, "ready") << stored("x6").status_message.value_or("");
  EXPECT_EQ(stored("x6").status_message, "mode 600");
}

// A profile's runtime homes hold copies of its secret (the key home's auth.json): private to the
// user while the profile lives, and gone with the profile.
TEST_F(Readiness, AProfilesRuntimeHomesArePrivateAndGoWithTheProfile) {
  stand_in({{"codex", R"(echo '{"status":"ready"}')"}});
  saved(request("codex", "codex_api_key", "sk-proj-0123456789abcdefghij", "x7"));
  ASSERT_TRUE(call("check_login_profile_readiness", R"({"profileId":"x7"})"));
  wait_until_done("x7");
  const fs::path root = app->dirs().cache_dir / "login-profiles" / "x7";
  auto mode = [](const fs::path& p) {
    struct stat info {};
    return ::lstat(p.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0u;
  };
  EXPECT_EQ(mode(root), 0700u);
  EXPECT_EQ(mode(root / "codex-home"), 0700u);
  EXPECT_EQ(mode(root / "codex-home" / "auth.json"), 0600u);

  ASSERT_TRUE(call("delete_login_profile", R"({"profileId":"x7"})"));
  EXPECT_FALSE(fs::exists(root));
  EXPECT_TRUE(fs::exists(root.parent_path())) << "only the profile's own folder goes";
}

TEST_F(Readiness, OpenCodeSaveWritesTheAuthFileAndTheCheckKeepsWhatArrives) {
  const std::string seen = (dir.path() / "seen").string();
  stand_in({{"opencode", "echo \"$@\" > '" + seen + "'; " + R"(cat <<'EOF'
{"type":"model_catalog","models":[{"id":"p/m","modelId":"m","providerId":"p","sourceVersion":"1.2"},{"id":"q/n","modelId":"n","providerId":"q","isFree":true}]}
{"type":"provider_capabilities","capabilities":[{"providerId":"p","credentials":"invalid"},{"providerId":"q","credentials":"valid","pricedModelAccess":"unavailable"}]}
{"type":"readiness","connected_providers":["p","q"],"model_count":2,"usable_model_count":0,"invalid_provider_count":1}
EOF)"}});
  auto saved_reply = call("upsert_login_profile", R"({"request":{"id":"oc","provider":"opencode","displayName":"OC",
      "authType":"opencode_auth","secret":"{\"p\":{\"type\":\"api\",\"key\":\"sk-oc-0123456789\"}}"}})");
  ASSERT_TRUE(saved_reply) << saved_reply.error();
  EXPECT_EQ((*saved_reply)["status"], "checking");
  const fs::path auth = app->dirs().cache_dir / "login-profiles/oc/opencode/data/opencode/auth.json";
  struct stat info {};
  ASSERT_EQ(::stat(auth.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  wait_until_done("oc");

  // Unnarrowed: the event's own verdict; the catalogue, records and accessible list are kept.
  LoginProfile checked = stored("oc");
  EXPECT_EQ(checked.status, "usage_limited");
  EXPECT_EQ(checked.config["opencode_model_catalog"].size(), 2u);
  EXPECT_EQ(checked.config["opencode_provider_capabilities"]["p"]["authStatus"], "invalid");
  auto accessible = runtime_model_catalog::load_snapshot(*store, runtime_model_catalog::accessible_key("oc"));
  ASSERT_TRUE(accessible && *accessible);
  EXPECT_EQ((*accessible)->source_version, "1.2");
  EXPECT_EQ((*accessible)->models.size(), 2u);

  // Narrowed: the verdict from the stored records, which still count q's free model.
  ASSERT_TRUE(call("check_login_profile_readiness", R"({"profileId":"oc","providers":["p","q"]})"));
  wait_until_done("oc");
  EXPECT_EQ(stored("oc").status_message, "OpenCode account connected with 1 usable models across 2 providers.");
  std::ifstream in(seen);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "--readiness-check --providers p,q\n");

  // An auth document that is not an object is refused and the file stays.
  auto refused = call("upsert_login_profile", R"({"request":{"id":"oc","provider":"opencode","displayName":"OC",
      "authType":"opencode_auth","secret":"[1]"}})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "OpenCode auth.json must contain a JSON object.");
  std::ifstream kept(auth);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), R"({"p":{"type":"api","key":"sk-oc-0123456789"}})");
}

TEST_F(Readiness, RunTimeMarks) {
  saved(request("opencode", "opencode_auth", R"({"groq":{"type":"api","key":"gsk-0123456789"}})", "om"));
  ASSERT_TRUE(store->write([](db::Tx& tx) {
    return db::login_profiles::mark_login_profile_status(tx, "om", "ready", std::nullopt, std::nullopt, 1);
  }));
  ASSERT_TRUE(login_profiles::mark_login_profile_provider_failure(*app, *store, "om", "groq", 402));
  LoginProfile marked = stored("om");
  EXPECT_EQ(marked.status, "ready");
  EXPECT_EQ(marked.status_message, "Groq has insufficient balance. Only its zero-priced models remain visible.");
  EXPECT_EQ(marked.config["opencode_provider_capabilities"]["groq"]["pricedModelAccess"], "unavailable");
  EXPECT_EQ(marked.config["opencode_provider_capabilities"]["groq"]["method"], "runtime_error");
  EXPECT_EQ(events_with("ready"), 1u);

  ASSERT_TRUE(login_profiles::mark_login_profile_provider_failure(*app, *store, "om", std::nullopt, 401));
  EXPECT_EQ(stored("om").status, "auth_missing");
  EXPECT_EQ(stored("om").status_message, "Model provider authentication failed. Reconnect this provider and run Test providers.");
  EXPECT_FALSE(login_profiles::mark_login_profile_provider_failure(*app, *store, "nobody", "openai", 401));

  claude_key("ce", "http://x");
  struct Case {
    const char* event;
    bool marks;
  } cases[] = {
      {R"({"type":"provider_stop","provider_status":"completed","provider_error_code":"auth_error"})", false},
      {R"({"type":"error","content":"denied","meta":{"provider_error_code":"codex_auth_missing"}})", true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(store->write([](db::Tx& tx) {
      return db::login_profiles::mark_login_profile_status(tx, "ce", "ready", std::nullopt, std::nullopt, 1);
    }));
    login_profiles::sync_login_profile_auth_failure_from_event(*app, *store, "ce", Json::parse(c.event));
    EXPECT_EQ(stored("ce").status, c.marks ? "auth_missing" : "ready") << c.event;
  }
}

class LoginImport : public Readiness {
 public:
  void SetUp() override {
    Readiness::SetUp();
    ::setenv("XDG_DATA_HOME", data_home.path().c_str(), 1);
    ::unsetenv("OPENAI_API_KEY");
    ::unsetenv("ANTHROPIC_API_KEY");
  }
  void TearDown() override {
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("OPENAI_API_KEY");
    ::unsetenv("ANTHROPIC_API_KEY");
    Readiness::TearDown();
  }
  command_registry::Reply import(const std::string& request) {
    return call("import_discovered_login_profile", R"({"request":)" + request + "}");
  }
  test_support::TempDir data_home;
};

TEST_F(LoginImport, CandidatesAndImportsUpdateOneProfilePerSource) {
  ::setenv("OPENAI_API_KEY", "   ", 1);
  ::setenv("ANTHROPIC_API_KEY", " sk-ant-api03-imported-key-0123456789 ", 1);
  auto found = call("discover_login_import_candidates", "{}");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->dump(), R"([{"id":"env:ANTHROPIC_API_KEY","provider":"claude","displayName":"Anthropic API key",)"
                           R"("authType":"claude_api_key","sourceKind":"env","sourceLabel":"ANTHROPIC_API_KEY",)"
                           R"("redactedHint":"•••••6789","importable":true}])");
  EXPECT_EQ(import(R"({"candidateId":"env:OPENAI_API_KEY"})").error(), "OPENAI_API_KEY is not available");

  auto first = import(R"({"candidateId":"env:ANTHROPIC_API_KEY","displayName":"  "})");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)["displayName"], "Anthropic API key");
  EXPECT_EQ((*first)["isDefault"], true);
  EXPECT_EQ((*first)["status"], "unchecked");
  ::setenv("ANTHROPIC_API_KEY", "sk-ant-api03-rotated-key-9876543210", 1);
  auto again = import(R"(["env:ANTHROPIC_API_KEY","Mine",false])");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["id"], (*first)["id"]);
  EXPECT_EQ((*again)["displayName"], "Mine");
  EXPECT_EQ(item((*first)["id"]), "sk-ant-api03-rotated-key-9876543210");
  EXPECT_EQ(profile_rows(), 1);

  // A duplicate from the same source is cleaned up around the next import.
  auto dup = request("claude", "claude_api_key", "sk-ant-api03-other-key-000000000", "dup");
  dup.config = Json{{"imported_from", "ANTHROPIC_API_KEY"}};
  dup.make_default = false;
  saved(dup);
  ASSERT_TRUE(import(R"({"candidateId":"env:ANTHROPIC_API_KEY"})"));
  EXPECT_EQ(profile_rows(), 1);

  struct Refusal {
    const char* id;
    const char* error;
  } refusals[] = {
      {"cli:claude", "Claude CLI login import is not supported. Add a managed Claude profile instead."},
      {"env:ANTHROPIC_AUTH_TOKEN",
       "ANTHROPIC_AUTH_TOKEN import is not supported. Add a Claude subscription or Anthropic API key profile instead."},
      {"file:codex:auth", "Codex auth file import is not supported. Add or reconnect a managed Codex profile instead."},
      {"file:codex", "unknown login import candidate: file:codex"},
      {"file:opencode:default", "The detected OpenCode auth.json is no longer available."},
  };
  for (const auto& r : refusals)
    EXPECT_EQ(import(std::string(R"({"candidateId":")") + r.id + "\"}").error(), r.error) << r.id;
  EXPECT_EQ(call("import_existing_runtime_login", R"({"provider":" Codex ","displayName":"x"})").error(),
            "Importing the current Codex runtime login is not supported. Add or reconnect a managed Codex profile instead.");
  EXPECT_EQ(call("import_existing_runtime_login", R"({"provider":"gemini","displayName":"x"})").error(),
            "unsupported provider import: gemini");
}

TEST_F(LoginImport, OpenCodeFileImportStartsACheck) {
  stand_in({{"opencode", R"(echo '{"type":"readiness","connected_providers":["p"],"model_count":3}')"}});
  fs::create_directories(data_home.path() / "opencode");
  std::ofstream(data_home.path() / "opencode/auth.json") << "\xff\xfe";
  EXPECT_TRUE(import(R"({"candidateId":"file:opencode:default"})").error().starts_with("Could not read "));
  std::ofstream(data_home.path() / "opencode/auth.json", std::ios::trunc) << R"({"p":{"type":"api","key":"k-0123456789"}})";
  auto found = call("discover_login_import_candidates", "{}");
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0]["redactedHint"], "Connected OpenCode providers");
  auto imported = import(R"({"candidateId":"file:opencode:default"})");
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_EQ((*imported)["status"], "checking");
  EXPECT_EQ((*imported)["config"]["imported_from"], "opencode_auth_json");
  const std::string id = (*imported)["id"];
  wait_until_done(id);
  EXPECT_EQ(stored(id).status_message, "OpenCode account connected with 3 usable models across 1 providers.");
}

}  // namespace
