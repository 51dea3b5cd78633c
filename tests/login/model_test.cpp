// The vocabulary of login profiles: sanitising, hints, failure classification and the save request.
#include <gtest/gtest.h>

#include "login/login_profile_model.h"

namespace {

using common::Json;
using login_profiles::ProfileStatus;

TEST(SanitizeConfig, DropsEveryKeyThatNamesASecretAtAnyDepth) {
  struct Case {
    const char* name;
    const char* in;
    const char* out;
  } cases[] = {
      {"api keys in any spelling", R"({"apiKey":1,"OPENAI_API_KEY":2,"api-key":3,"region":"eu"})", R"({"region":"eu"})"},
      {"nested object and array",
       R"({"nested":{"refreshToken":"t","region":"us"},"list":[{"password":"p","model":"m"},5]})",
       R"({"list":[{"model":"m"},5],"nested":{"region":"us"}})"},
      {"auth json with separators (Authorization_JSON does not contain it)",
       R"({"Authorization_JSON":1,"my_auth_json_path":2,"auth-JSON":3,"author":4})",
       R"({"Authorization_JSON":1,"author":4})"},
      {"keys of cloud accounts", R"({"aws_secret_access_key":1,"AccessKeyId":2,"private_key":3,"clientCredential":4,"profile":5})",
       R"({"profile":5})"},
      {"strings and scalars untouched", R"(["token", 1, null, {"note":"my password is x"}])",
       R"(["token",1,null,{"note":"my password is x"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(login_profiles::sanitize_config(Json::parse(c.in)), Json::parse(c.out));
  }
}

TEST(RedactedHint, ShowsAtMostTheLastFourCharacters) {
  const std::string bullets = "\u2022\u2022\u2022\u2022\u2022";
  struct Case {
    std::string secret;
    std::string hint;
  } cases[] = {
      {"", bullets},
      {"short", bullets},
      {std::string(23, 'a'), bullets},                            // 23 bytes: nothing shown
      {std::string(20, 'a') + "wxyz", bullets + "wxyz"},          // exactly 24 bytes
      {"  \n" + std::string(20, 'a') + "wxy\t ", bullets},         // white space does not count
      {"  sk-ant-api03-abcdefghijklmnop  ", bullets + "mnop"},
      {std::string(20, 'a') + "\u00e9\u00e9\u20ac\U0001F511", bullets + "\u00e9\u00e9\u20ac\U0001F511"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.secret);
    EXPECT_EQ(login_profiles::redacted_secret_hint(c.secret), c.hint);
  }
}

TEST(StatusFromFailure, FirstMatchingGroupWins) {
  struct Case {
    const char* message;
    ProfileStatus status;
  } cases[] = {
      {"Invalid API key", ProfileStatus::auth_missing},  // "api key" comes before "invalid"
      {"HTTP 401", ProfileStatus::auth_missing},
      {"Your session has ended", ProfileStatus::auth_missing},
      {"Quota exceeded", ProfileStatus::usage_limited},
      {"insufficient_quota", ProfileStatus::usage_limited},
      {"Model not found", ProfileStatus::invalid},
      {"403 Forbidden", ProfileStatus::invalid},
      {"connection reset", ProfileStatus::unknown_error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(login_profiles::status_from_live_check_error(c.message), c.status);
  }
}

TEST(AuthTypes, OnlyEachProvidersOwnPairsPass) {
  EXPECT_TRUE(login_profiles::validate_auth_type("codex", "codex_chatgpt_session"));
  EXPECT_TRUE(login_profiles::validate_auth_type("claude", "claude_azure_foundry"));
  EXPECT_TRUE(login_profiles::validate_auth_type("opencode", "opencode_auth"));
  auto refused = login_profiles::validate_auth_type("codex", "claude_oauth");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "auth type claude_oauth is not supported for provider codex");
  EXPECT_FALSE(login_profiles::validate_auth_type("Claude", "claude_api_key")) << "comparison is exact";
}

TEST(UpsertRequestReader, ReadsObjectsAndArraysWithTheStrictTexts) {
  auto read = [](const char* text) { return json_read::read<login_profiles::UpsertLoginProfileRequest>(Json::parse(text)); };
  auto object = read(R"({"provider":"claude","displayName":"W","authType":"claude_api_key","secret":"s",
                         "config":{"a":1},"makeDefault":false,"extra":true})");
  ASSERT_TRUE(object) << object.error();
  EXPECT_EQ(object->id, std::nullopt);
  EXPECT_EQ(object->secret, "s");
  EXPECT_EQ(object->config, Json::parse(R"({"a":1})"));
  EXPECT_EQ(object->make_default, false);

  auto array = read(R"([null,"codex","W","codex_api_key",null,null,null])");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->provider, "codex");
  EXPECT_TRUE(array->config.is_null());

  struct Case {
    const char* text;
    const char* error;
  } refusals[] = {
      {R"({"displayName":"W"})", "missing field `provider`"},
      {R"({"provider":"codex","authType":"x"})", "missing field `displayName`"},
      {R"("text")", R"(invalid type: string "text", expected struct UpsertLoginProfileRequest)"},
      {R"([1,2])", "invalid length 2, expected struct UpsertLoginProfileRequest with 7 elements"},
      {R"({"provider":5,"displayName":"W","authType":"a"})", "invalid type: integer `5`, expected a string"},
      // A mistyped secret is named by its type only.
      {R"({"provider":"c","displayName":"W","authType":"a","secret":12345678})",
       "invalid type: integer, expected a string"},
      {R"({"provider":"c","displayName":"W","authType":"a","secret":["sk-ant"]})",
       "invalid type: sequence, expected a string"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.text);
    auto r = read(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(LoginRequiredTexts, ExactProviderNamesOnly) {
  EXPECT_EQ(login_profiles::provider_login_required_message("codex"), "Log in to Codex in Managed Accounts.");
  EXPECT_EQ(login_profiles::provider_login_required_message("claude"), "Log in to Claude in Managed Accounts.");
  EXPECT_EQ(login_profiles::provider_login_required_message("opencode"), "Log in to OpenCode in Managed Accounts.");
  EXPECT_EQ(login_profiles::provider_login_required_message("Codex"),
            "Open Managed Accounts and log in to this coding agent.");
}

}  // namespace
