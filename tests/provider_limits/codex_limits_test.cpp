// The Codex usage-limit read against a real child: this test binary playing the adapter's part
// (scripted_adapter.h), under real profiles in a real store with an in-memory keyring.
#include "provider_limits/codex_limits.h"

#include <chrono>
#include <fstream>

#include "login/fake_keyring.h"
#include "login/keyring_credential_vault.h"
#include "login/login_profiles.h"
#include "process/cli_path.h"
#include "scripted_adapter.h"
#include "support/store_fixture.h"
#include "support/test_app.h"
#include "support/thread_census.h"

namespace {

namespace fs = std::filesystem;
using runtime_readiness::CodexLimitsRead;

const std::string kReport = R"({"primary":{"usedPercent":12.5,"windowDurationMins":300}})";

class CodexLimits : public test_support::ThreadsEndWithTheTest, public test_support::StoreFixture {
 protected:
  void TearDown() override {
    ::unsetenv("QB_SCRIPTED_ADAPTER");
    ::unsetenv("QB_SCRIPTED_ADAPTER_SEEN");
  }

  // The deadline (the application's is 10 s) leaves a busy machine time to start this sanitized
  // executable as the adapter.
  Result<std::string> run(const std::string& script, std::optional<std::string> profile_id = {},
                          std::chrono::nanoseconds timeout = std::chrono::seconds(60)) {
    ::setenv("QB_SCRIPTED_ADAPTER", script.c_str(), 1);
    ::setenv("QB_SCRIPTED_ADAPTER_SEEN", (dir / "seen").c_str(), 1);
    CodexLimitsRead read;
    read.adapter = {fs::read_symlink("/proc/self/exe").string(),
                    {"--quillbay-codex-adapter", "--quillbay-managed-codex-bin", "/managed/codex"}};
    read.store = store.get();
    read.vault = &vault;
    read.runtime_root = dir / "cache";
    read.profile_id = std::move(profile_id);
    read.timeout = timeout;
    return runtime_readiness::read_codex_provider_limits(read);
  }
  std::string seen() {
    std::ifstream in(dir / "seen");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string save(const std::string& provider, const std::string& auth_type, const std::string& secret) {
    login_profiles::UpsertLoginProfileRequest r;
    r.provider = provider;
    r.auth_type = auth_type;
    r.display_name = "Work";
    r.secret = secret;
    auto saved = login_profiles::upsert_login_profile_with_vault(*store, vault, r);
    EXPECT_TRUE(saved) << saved.error();
    return saved ? saved->id : "";
  }

  login_test::FakeKeyring keyring;
  login_profiles::KeyringCredentialVault vault{keyring};
};

TEST_F(CodexLimits, WhatTheChildEndedWith) {
  struct Case {
    const char* script;
    Result<std::string> result;
  } cases[] = {
      {"report", kReport},
      {"null", std::string("null")},
      {"exit2", fail("Codex provider limit refresh failed. exit=2 stderr=limits read broke")},
      {"signal", fail("Codex provider limit refresh failed. exit=unknown stderr=")},
      {"blank", fail("Codex provider limit refresh produced no output. stderr=nothing to say")},
      {"two_lines", fail("Failed to parse Codex provider limit refresh output: ")},
  };
  for (const auto& c : cases) {
    auto got = run(c.script);
    ASSERT_EQ(got.has_value(), c.result.has_value()) << c.script << ": " << (got ? *got : got.error());
    if (got) {
      EXPECT_EQ(*got, *c.result) << c.script;
    } else {
      EXPECT_TRUE(got.error().starts_with(c.result.error())) << c.script << ": " << got.error();
    }
  }
  auto two = run("two_lines");
  EXPECT_TRUE(two.error().ends_with(". output={\"a\":1}\n{\"b\":2}")) << two.error();

  auto slow = run("sleep", std::nullopt, std::chrono::milliseconds(300));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error(), "Codex provider limit refresh timed out after 300ms. stderr=");
}

TEST_F(CodexLimits, WithoutAProfileTheChildHasTheToolPathAndNothingMore) {
  ::setenv("CODEX_HOME", "/inherited/codex-home", 1);
  ASSERT_EQ(run("report"), kReport);
  ::unsetenv("CODEX_HOME");
  EXPECT_EQ(seen(), "arg=--quillbay-codex-adapter\narg=--quillbay-managed-codex-bin\narg=/managed/codex\n"
                    "arg=--rate-limits-read\nPATH=" + cli_path::build_tool_path() +
                        "\nCODEX_HOME=/inherited/codex-home\nOPENAI_API_KEY=<unset>\n");
}

TEST_F(CodexLimits, ProfilesOfEachKind) {
  const std::string key = save("codex", "codex_api_key", "sk-proj-limits-key");
  ASSERT_EQ(run("report", key), kReport);
  EXPECT_NE(seen().find("OPENAI_API_KEY=sk-proj-limits-key\n"), std::string::npos) << seen();
  EXPECT_EQ(keyring.item("com.quillbay.quillbay.login-profiles", "login-profile:" + key + ":primary"), "sk-proj-limits-key");

  // The child's output never carries the credentials into the message.
  auto leak = run("leak", key);
  ASSERT_FALSE(leak);
  EXPECT_EQ(leak.error(), "Codex provider limit refresh failed. exit=1 stderr=key [REDACTED_SECRET] token [REDACTED_CLAUDE_TOKEN]");

  const std::string claude = save("claude", "claude_api_key", "sk-ant-api03-limits");
  auto refused = run("report", claude);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Login profile " + claude + " is for claude, not codex");

  auto missing = run("report", std::string("nobody"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "login profile not found: nobody");
}

TEST_F(CodexLimits, AChatgptLoginTheChildRefreshedIsWrittenBack) {
  const std::string id = save("codex", "codex_chatgpt_session", R"({"tokens":{"refresh_token":"first-0000"}})");
  ASSERT_EQ(run("rewrite_login", id), kReport);
  const fs::path home = dir / "cache/login-profiles" / id / "codex-home";
  EXPECT_NE(seen().find("CODEX_HOME=" + home.string() + "\n"), std::string::npos) << seen();
  const std::string account = "login-profile:" + id + ":primary";
  EXPECT_EQ(keyring.item("com.quillbay.quillbay.login-profiles", account),
            R"({"tokens":{"refresh_token":"refreshed-by-codex-0000"}})");

  // A write-back that fails fails the read, although the child succeeded.
  auto empty = run("empty_login", id);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "Codex auth state is empty: " + (home / "auth.json").string());
  // A failed child writes nothing back.
  std::ofstream(home / "auth.json", std::ios::trunc) << R"({"tokens":{"refresh_token":"not-persisted"}})";
  ASSERT_FALSE(run("exit2", id));
  EXPECT_EQ(keyring.item("com.quillbay.quillbay.login-profiles", account),
            R"({"tokens":{"refresh_token":"refreshed-by-codex-0000"}})");
}

TEST(ProviderLimitsCommand, OnlyCodexIsServed) {
  test_support::TempDir dir;
  app::AppHandle app = test_support::make_test_app(dir.path());
  auto refused = runtime_readiness::refresh_provider_limits(app, nullptr, " Claude ", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Unsupported provider for usage refresh: claude");
}

}  // namespace
