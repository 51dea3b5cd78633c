// A stored profile turned into a child's environment and runtime home, the login read back after
// the child, the refresh of a Codex home's auth file on a new login, and the redaction of captured
// output. Real store, in-memory keyring, real children.
#include "login/credentials.h"

#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "login/auth_state.h"
#include "login/output_redaction.h"
#include "login/profile_metadata.h"
#include "login/runtime_homes.h"
#include "profiles_fixture.h"
#include "process/cli_path.h"
#include "process/process_runner.h"

namespace {

namespace fs = std::filesystem;
using common::Json;
using login_profiles::LoginProfile;
using login_profiles::MaterializedRuntimeCredentials;
using Env = std::map<std::string, std::string>;

const std::string kToken = "sk-ant-oat01-" + std::string(27, 'a');  // 40 bytes

std::string contents(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
unsigned mode_of(const fs::path& p) {
  struct stat info {};
  EXPECT_EQ(::stat(p.c_str(), &info), 0) << p;
  return info.st_mode & 07777;
}

class Credentials : public login_test::ProfilesFixture {
 protected:
  fs::path root() const { return dir.path() / "cache"; }
  LoginProfile profile(const std::string& provider, const std::string& auth_type, Json config = Json::object()) {
    LoginProfile p;
    p.id = "p-" + auth_type;
    p.provider = provider;
    p.display_name = "Work";
    p.auth_type = auth_type;
    p.config = std::move(config);
    p.status = "ready";
    return p;
  }
  Result<MaterializedRuntimeCredentials> materialize(const LoginProfile& p, const std::string& secret) {
    return login_profiles::materialize_runtime_credentials(p, secret, root());
  }
  // Saves a profile through the save command's body and returns its id.
  std::string save(const std::string& provider, const std::string& auth_type, const std::optional<std::string>& secret,
                   const std::optional<std::string>& id = {}) {
    auto saved = login_profiles::upsert_login_profile(*app, *store, vault,
                                                      app->try_state<login_profiles::ProfileLifecycle>().get(),
                                                      request(provider, auth_type, secret, id));
    EXPECT_TRUE(saved) << saved.error();
    return saved ? saved->id : "";
  }
};

TEST_F(Credentials, EnvironmentPerAuthenticationType) {
  const Json bedrock_config = {{"aws_region", " eu-west-1 "}, {"aws_profile", 7}, {"skip_bedrock_auth", true},
                               {"anthropic_bedrock_base_url", "https://config.example"}};
  const Json vertex_config = {{"google_cloud_project", "from-config"}, {"cloud_ml_region", "us-east5"},
                              {"skip_vertex_auth", "true"}};
  const Json foundry_config = {{"azure_deployment", "dep"}, {"skip_foundry_auth", false},
                               {"anthropic_foundry_base_url", "   "}};
  struct Case {
    const char* name;
    const char* provider;
    const char* auth_type;
    Json config;
    std::string secret;
    Env env;
  } cases[] = {
      {"codex key with org and a mistyped project", "codex", "codex_api_key",
       {{"openai_org_id", "  org-1  "}, {"openai_project_id", 42}}, " sk-codex ",
       {{"OPENAI_API_KEY", " sk-codex "}, {"OPENAI_ORG_ID", "org-1"},
        {"CODEX_HOME", (root() / "login-profiles/p-codex_api_key/codex-home").string()}}},
      {"claude key with base url", "claude", "claude_api_key", {{"anthropic_base_url", "https://proxy"}}, "sk-ant-api03-k",
       {{"ANTHROPIC_API_KEY", "sk-ant-api03-k"}, {"ANTHROPIC_BASE_URL", "https://proxy"}}},
      {"claude setup token, trimmed", "claude", "claude_oauth", {}, "  " + kToken + "\n",
       {{"CLAUDE_CODE_OAUTH_TOKEN", kToken}}},
      {"bedrock: secret not JSON keeps the configuration rows", "claude", "claude_bedrock", bedrock_config, "not json",
       {{"CLAUDE_CODE_USE_BEDROCK", "1"}, {"CLAUDE_CODE_PROVIDER_MANAGED_BY_HOST", "quillbay"}, {"AWS_REGION", "eu-west-1"},
        {"ANTHROPIC_BEDROCK_BASE_URL", "https://config.example"}, {"CLAUDE_CODE_SKIP_BEDROCK_AUTH", "1"}}},
      {"bedrock: the secret wins", "claude", "claude_bedrock", bedrock_config,
       R"({"aws_access_key_id":"AKIA1","aws_secret_access_key":"s3cr3t","anthropic_bedrock_base_url":"https://secret.example","aws_session_token":""})",
       {{"CLAUDE_CODE_USE_BEDROCK", "1"}, {"CLAUDE_CODE_PROVIDER_MANAGED_BY_HOST", "quillbay"}, {"AWS_REGION", "eu-west-1"},
        {"ANTHROPIC_BEDROCK_BASE_URL", "https://secret.example"}, {"AWS_ACCESS_KEY_ID", "AKIA1"},
        {"AWS_SECRET_ACCESS_KEY", "s3cr3t"}, {"CLAUDE_CODE_SKIP_BEDROCK_AUTH", "1"}}},
      {"vertex: secret project wins, text true is no flag", "claude", "claude_vertex", vertex_config,
       R"({"google_cloud_project":"from-secret","google_application_credentials":"/keys/sa.json"})",
       {{"CLAUDE_CODE_USE_VERTEX", "1"}, {"CLAUDE_CODE_PROVIDER_MANAGED_BY_HOST", "quillbay"},
        {"GOOGLE_CLOUD_PROJECT", "from-secret"}, {"CLOUD_ML_REGION", "us-east5"},
        {"GOOGLE_APPLICATION_CREDENTIALS", "/keys/sa.json"}}},
      {"vertex: JSON true sets the flag", "claude", "claude_vertex", {{"skip_vertex_auth", true}}, "{}",
       {{"CLAUDE_CODE_USE_VERTEX", "1"}, {"CLAUDE_CODE_PROVIDER_MANAGED_BY_HOST", "quillbay"},
        {"CLAUDE_CODE_SKIP_VERTEX_AUTH", "1"}}},
      {"foundry: deployment name, false flag, blank url", "claude", "claude_azure_foundry", foundry_config,
       R"({"azure_client_id":"cid","azure_client_secret":"csecret","azure_tenant_id":" tid "})",
       {{"CLAUDE_CODE_USE_FOUNDRY", "1"}, {"CLAUDE_CODE_PROVIDER_MANAGED_BY_HOST", "quillbay"},
        {"AZURE_OPENAI_DEPLOYMENT", "dep"}, {"AZURE_CLIENT_ID", "cid"}, {"AZURE_CLIENT_SECRET", "csecret"},
        {"AZURE_TENANT_ID", "tid"}}},
  };
  for (const auto& c : cases) {
    auto got = materialize(profile(c.provider, c.auth_type, c.config), c.secret);
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    EXPECT_EQ(got->env, c.env) << c.name;
    EXPECT_EQ(got->provider, c.provider);
    EXPECT_FALSE(got->codex_home || got->opencode_auth_path) << c.name;
  }
}

TEST_F(Credentials, RefusalsOfMaterialisation) {
  struct Case {
    const char* provider;
    const char* auth_type;
    std::string secret;
    std::string error;
  } cases[] = {
      {"claude", "claude_oauth", "  \n", "Claude login profile has no stored token. Reconnect this profile."},
      {"claude", "claude_oauth", "sk-ant-oat01-short",
       "This Claude profile was connected with an older login flow. Reconnect it to mint a long-lived token."},
      {"opencode", "opencode_auth", "[1]", "OpenCode auth.json must contain a JSON object."},
      {"opencode", "opencode_auth", "{\"key\":\"sk-leak", "OpenCode auth must be valid auth.json content: "},
      {"codex", "external_cli", "x", "external CLI login profiles cannot be materialized"},
      {"codex", "codex_device", "x", "unsupported login profile auth type: codex_device"},
  };
  for (const auto& c : cases) {
    auto got = materialize(profile(c.provider, c.auth_type), c.secret);
    ASSERT_FALSE(got) << c.auth_type;
    EXPECT_TRUE(got.error().starts_with(c.error)) << got.error();
    EXPECT_EQ(got.error().find("sk-leak"), std::string::npos) << got.error();
  }
  EXPECT_FALSE(fs::exists(root() / "login-profiles/p-opencode_auth"));
}

TEST_F(Credentials, SetupTokenRecognition) {
  struct Case {
    std::string text;
    bool recognized;
  } cases[] = {
      {kToken, true},
      {kToken.substr(0, 39), false},
      {"sk-ant-at07-" + std::string(28, 'Z'), true},
      {"sk-ant-api03-" + std::string(27, 'a'), false},
      {"sk-ant-oat1x-" + std::string(27, 'a'), false},
      {kToken + ".", false},
      {kToken + "_-9", true},
      {"xsk-ant-oat01-" + std::string(27, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(login_profiles::is_recognized_claude_setup_token(c.text), c.recognized) << c.text;
}

// Codex will not start with a home that does not exist, so a key profile gets one of its own: it
// holds the key as an API-key login, follows a changed key, and the user's ~/.codex stays absent.
TEST_F(Credentials, CodexKeyProfileGetsAHomeThatExists) {
  const fs::path user_codex = fs::path(std::getenv("HOME")) / ".codex";
  fs::remove_all(user_codex);
  const fs::path home = root() / "login-profiles/p-codex_api_key/codex-home";
  for (const std::string key : {"sk-first", "sk-second"}) {
    auto codex = materialize(profile("codex", "codex_api_key"), key);
    ASSERT_TRUE(codex) << codex.error();
    EXPECT_EQ(codex->env.at("CODEX_HOME"), home.string());
    EXPECT_EQ(codex->codex_home, std::nullopt);  // nothing to read back after the child
    EXPECT_EQ(contents(home / "auth.json"), R"({"OPENAI_API_KEY":")" + key + R"(","auth_mode":"apikey"})");
    EXPECT_EQ(mode_of(home / "auth.json"), 0600u);
    EXPECT_TRUE(contents(home / "config.toml").starts_with(login_profiles::kCodexFileStoreLine));
  }
  EXPECT_FALSE(fs::exists(user_codex));
}

TEST_F(Credentials, CodexSessionAndOpenCodeGetTheirHomes) {
  auto codex = materialize(profile("codex", "codex_chatgpt_session"), R"({"tokens":{"access_token":"at-1"}})");
  ASSERT_TRUE(codex) << codex.error();
  const fs::path home = root() / "login-profiles/p-codex_chatgpt_session/codex-home";
  EXPECT_EQ(codex->codex_home, home);
  EXPECT_EQ(codex->env, (Env{{"CODEX_HOME", home.string()}}));
  EXPECT_EQ(contents(home / "auth.json"), R"({"tokens":{"access_token":"at-1"}})");
  EXPECT_EQ(mode_of(home / "auth.json"), 0600u);
  // A file the runtime rewrote is the live copy: a different vault copy does not replace it.
  ASSERT_TRUE(materialize(profile("codex", "codex_chatgpt_session"), R"({"tokens":{"access_token":"other"}})"));
  EXPECT_EQ(contents(home / "auth.json"), R"({"tokens":{"access_token":"at-1"}})");

  auto opencode = materialize(profile("opencode", "opencode_auth"), R"({"openai":{"type":"api","key":"k"}})");
  ASSERT_TRUE(opencode) << opencode.error();
  const fs::path oc = root() / "login-profiles/p-opencode_auth/opencode";
  EXPECT_EQ(opencode->env, (Env{{"XDG_DATA_HOME", (oc / "data").string()}, {"XDG_CONFIG_HOME", (oc / "config").string()},
                                {"XDG_STATE_HOME", (oc / "state").string()}, {"XDG_CACHE_HOME", (oc / "cache").string()},
                                {"OPENCODE_DISABLE_AUTOUPDATE", "true"}}));
  EXPECT_EQ(opencode->opencode_auth_path, oc / "data/opencode/auth.json");
}

TEST_F(Credentials, LaunchVariantMarksOnlyMissingLogins) {
  const std::string id = save("claude", "claude_oauth", kToken, "claude-1");
  put_item(id, "   ");
  auto blank = login_profiles::resolve_runtime_credentials_for_launch_with_vault(*app, *store, vault, id, root());
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), "Claude login profile has no stored token. Reconnect this profile.");
  EXPECT_EQ(text("SELECT status FROM login_profiles WHERE id = 'claude-1'"), "auth_missing");

  // A home that cannot be made is no missing login: the status stays.
  const std::string codex = save("codex", "codex_chatgpt_session", "{\"tokens\":{}}", "codex-1");
  std::ofstream(dir.path() / "a-file") << "x";
  auto unwritable = login_profiles::resolve_runtime_credentials_for_launch_with_vault(*app, *store, vault, codex, dir.path() / "a-file");
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error(), "failed to create profile CODEX_HOME: Not a directory (os error 20)");
  EXPECT_EQ(text("SELECT status FROM login_profiles WHERE id = 'codex-1'"), "unchecked");

  auto unknown = login_profiles::resolve_runtime_credentials(*store, vault, "nobody", root());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "login profile not found: nobody");
}

TEST_F(Credentials, CodexLoginRoundTrip) {
  const std::string id = save("codex", "codex_chatgpt_session", R"({"tokens":{"refresh_token":"rt-first-0000000000"}})");
  auto credentials = login_profiles::resolve_runtime_credentials(*store, vault, id, root());
  ASSERT_TRUE(credentials) << credentials.error();

  // The child refreshes its login in place.
  child_process::Command child("/bin/sh");
  child.args({"-c", "printf '  {\"tokens\":{\"refresh_token\":\"rt-second-000000000000000\"}}\\n' > \"$CODEX_HOME/auth.json\""});
  for (const auto& [k, v] : credentials->env) child.env(k, v);
  auto ran = process_runner::command_output_with_timeout(std::move(child), std::chrono::seconds(60), "child");
  ASSERT_TRUE(ran && ran->status.success());

  set_now(kStart + 500);
  ASSERT_TRUE(login_profiles::persist_codex_auth_state(*store, vault, id, *credentials->codex_home));
  EXPECT_EQ(item(id), R"({"tokens":{"refresh_token":"rt-second-000000000000000"}})");
  EXPECT_EQ(text("SELECT redacted_hint FROM login_profiles WHERE id = ?1", id), "\u2022\u2022\u2022\u2022\u20220\"}}");
  EXPECT_EQ(integer("SELECT updated_at FROM login_profiles WHERE id = '" + id + "'"), kStart + 500);
  EXPECT_EQ(text("SELECT status FROM login_profiles WHERE id = ?1", id), "unchecked");

  std::ofstream(*credentials->codex_home / "auth.json", std::ios::trunc) << " \n\t";
  auto empty = login_profiles::persist_codex_auth_state(*store, vault, id, *credentials->codex_home);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "Codex auth state is empty: " + (*credentials->codex_home / "auth.json").string());
  EXPECT_EQ(item(id), R"({"tokens":{"refresh_token":"rt-second-000000000000000"}})");

  // Other types: quiet no-ops, whatever the path holds.
  const std::string key = save("codex", "codex_api_key", "sk-codex-key");
  EXPECT_TRUE(login_profiles::persist_codex_auth_state(*store, vault, key, dir.path() / "nowhere"));
  EXPECT_TRUE(login_profiles::persist_opencode_auth_state(*store, vault, key, dir.path() / "nowhere"));
  EXPECT_EQ(item(key), "sk-codex-key");
}

TEST_F(Credentials, OpenCodeLoginReadBack) {
  const std::string id = save("opencode", "opencode_auth", R"({"openai":{"type":"api","key":"first"}})");
  auto credentials = login_profiles::resolve_runtime_credentials(*store, vault, id, root());
  ASSERT_TRUE(credentials) << credentials.error();
  const fs::path auth = *credentials->opencode_auth_path;

  std::ofstream(auth, std::ios::trunc) << "[1, 2]";
  auto array = login_profiles::persist_opencode_auth_state(*store, vault, id, auth);
  ASSERT_FALSE(array);
  EXPECT_EQ(array.error(), "OpenCode auth state must contain a JSON object.");
  std::ofstream(auth, std::ios::trunc) << "{\"key\": \"half";
  auto broken = login_profiles::persist_opencode_auth_state(*store, vault, id, auth);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("OpenCode auth state is invalid JSON: ")) << broken.error();
  EXPECT_EQ(broken.error().find("half"), std::string::npos);
  EXPECT_EQ(item(id), R"({"openai":{"type":"api","key":"first"}})");

  std::ofstream(auth, std::ios::trunc) << "\n{\"openai\":{\"type\":\"api\",\"key\":\"second\"}}\n";
  ASSERT_TRUE(login_profiles::persist_opencode_auth_state(*store, vault, id, auth));
  EXPECT_EQ(item(id), R"({"openai":{"type":"api","key":"second"}})");
  EXPECT_EQ(text("SELECT redacted_hint FROM login_profiles WHERE id = ?1", id), "Managed OpenCode credentials");
}

TEST_F(Credentials, ANewCodexLoginReplacesTheHomesAuthFile) {
  const std::string id = save("codex", "codex_chatgpt_session", R"({"tokens":{"access_token":"old"}})");
  ASSERT_TRUE(login_profiles::resolve_runtime_credentials(*store, vault, id, app->dirs().cache_dir));
  const fs::path auth = login_profiles::codex_profile_home(app->dirs().cache_dir, id) / "auth.json";
  ASSERT_EQ(contents(auth), R"({"tokens":{"access_token":"old"}})");
  ::chmod(auth.c_str(), 0644);

  save("codex", "codex_chatgpt_session", R"(  {"tokens":{"access_token":"new"}}  )", id);
  EXPECT_EQ(contents(auth), R"({"tokens":{"access_token":"new"}})");
  EXPECT_EQ(mode_of(auth), 0600u);
  save("codex", "codex_chatgpt_session", std::nullopt, id);  // a rename keeps the live file
  EXPECT_EQ(contents(auth), R"({"tokens":{"access_token":"new"}})");

  // A profile saved before its home ever existed gets one.
  const std::string fresh = save("codex", "codex_chatgpt_session", R"({"tokens":{"access_token":"first"}})");
  EXPECT_EQ(contents(login_profiles::codex_profile_home(app->dirs().cache_dir, fresh) / "auth.json"),
            R"({"tokens":{"access_token":"first"}})");
}

TEST_F(Credentials, ScrubbedClaudeChildInheritsNoClaudeCredentials) {
  ::setenv("CLAUDE_CONFIG_DIR", "/parent/claude", 1);
  ::setenv("ANTHROPIC_API_KEY", "sk-parent", 1);
  ::setenv("QB_UNRELATED", "kept", 1);
  child_process::Command child("/usr/bin/env");
  login_profiles::scrub_claude_auth_env(child);
  child.env("CLAUDE_CODE_OAUTH_TOKEN", "set-by-caller");
  auto ran = process_runner::command_output_with_timeout(std::move(child), std::chrono::seconds(60), "env");
  ::unsetenv("CLAUDE_CONFIG_DIR");
  ::unsetenv("ANTHROPIC_API_KEY");
  ::unsetenv("QB_UNRELATED");
  ASSERT_TRUE(ran);
  const std::string out(ran->stdout_bytes.begin(), ran->stdout_bytes.end());
  EXPECT_EQ(out.find("CLAUDE_CONFIG_DIR="), std::string::npos);
  EXPECT_EQ(out.find("ANTHROPIC_API_KEY="), std::string::npos);
  EXPECT_NE(out.find("QB_UNRELATED=kept"), std::string::npos);
  EXPECT_NE(out.find("CLAUDE_CODE_OAUTH_TOKEN=set-by-caller"), std::string::npos);
  EXPECT_NE(out.find("\nPATH=" + cli_path::build_tool_path() + "\n"), std::string::npos);
}

TEST_F(Credentials, RunMetadataStamp) {
  LoginProfile p = profile("codex", "codex_api_key");
  p.redacted_hint = "\u2022\u2022\u2022\u2022\u2022abcd";
  const Json stamped = {{"login_profile_id", "p-codex_api_key"}, {"login_profile_name", "Work"},
                        {"login_profile_provider", "codex"}, {"login_profile_auth_type", "codex_api_key"},
                        {"login_profile_redacted_hint", "\u2022\u2022\u2022\u2022\u2022abcd"}};
  EXPECT_EQ(login_profiles::metadata_with_login_profile(Json::object(), p), (Json{{"meta", stamped}}));
  EXPECT_EQ(login_profiles::metadata_with_login_profile(Json{{"meta", 5}}, p), (Json{{"meta", 5}}));
  EXPECT_EQ(login_profiles::metadata_with_login_profile(Json::array(), p), Json::array());
  Json kept = stamped;
  kept["other"] = 1;
  kept["login_profile_redacted_hint"] = nullptr;
  p.redacted_hint.reset();
  EXPECT_EQ(login_profiles::metadata_with_login_profile(Json{{"meta", {{"other", 1}, {"login_profile_id", "old"}}}}, p),
            (Json{{"meta", kept}}));
}

TEST(OutputRedaction, ClaudeTokensAndTheProfilesOwnSecret) {
  using login_profiles::redact_child_output;
  using login_profiles::redact_claude_tokens;
  struct Case {
    std::string text;
    std::string redacted;
  } cases[] = {
      {"token " + kToken + ". done", "token [REDACTED_CLAUDE_TOKEN]. done"},
      {"xsk-ant-api03-abc def", "x[REDACTED_CLAUDE_TOKEN] def"},
      {"sk-ant-", "[REDACTED_CLAUDE_TOKEN]"},
      {"sk-ant-a\x1b[0mb sk-ant-z", "[REDACTED_CLAUDE_TOKEN]\x1b[0mb [REDACTED_CLAUDE_TOKEN]"},
      {"no tokens: sk-an t", "no tokens: sk-an t"},
      {"ksk-ant-x k sk-ank- sk-an", "k[REDACTED_CLAUDE_TOKEN] k sk-ank- sk-an"},  // near misses around the "k"
      {"sk-ant-sk-ant-x!", "[REDACTED_CLAUDE_TOKEN]!"},                           // one run
      {"s\x1b[0mk-ant-x", "s\x1b[0mk-ant-x"},                                      // raw text only
  };
  for (const auto& c : cases) EXPECT_EQ(redact_claude_tokens(c.text), c.redacted) << c.text;

  const auto opencode = login_profiles::secret_texts_of(R"({"anthropic":{"type":"oauth","access":"acc-12345678","refresh":"ref-1234567890"},"x":"short"})");
  EXPECT_EQ(opencode, (std::vector<std::string>{"ref-1234567890", "acc-12345678"}));
  EXPECT_EQ(redact_child_output("refresh ref-1234567890 with acc-12345678 (short, oauth)", opencode),
            "refresh [REDACTED_SECRET] with [REDACTED_SECRET] (short, oauth)");
  EXPECT_EQ(redact_child_output("key=sk-proj-abc! and sk-ant-x1", login_profiles::secret_texts_of("  sk-proj-abc \n")),
            "key=[REDACTED_SECRET]! and [REDACTED_CLAUDE_TOKEN]");
  EXPECT_TRUE(login_profiles::secret_texts_of("   ").empty());
}

}  // namespace
