// The environment report of a turn's start and the reading of the account reply.
#include "codex_adapter/turn_startup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "codex_adapter/fake_app_server.h"

namespace {

using common::Json;

// Sets a variable for the scope (unset with nullptr) and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied into a string because setenv may invalidate the pointer getenv returned. The optional
    // keeps a variable that was set but empty apart from one that was unset.
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  // Held as a pointer, not copied: the name must outlive the object, as the literals below do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(TurnStartup, EnvironmentReport) {
  fake_codex::Session session;
  std::ofstream(session.home() / "config.toml") << "";
  std::string path;
  // Builds "/p0:/p1:...:/p19", twenty entries, more than the twelve the report keeps.
  for (int i = 0; i < 20; ++i) path += (i ? ":" : "") + std::string("/p") + std::to_string(i);
  ScopedEnv path_env("PATH", path.c_str());
  // A key of nothing but spaces is to be reported as absent.
  ScopedEnv key("OPENAI_API_KEY", "   ");
  ScopedEnv codex_key("CODEX_API_KEY", "k");
  ScopedEnv shell("SHELL", nullptr);
  Json report = codex_adapter::codex_environment_report(fake_codex::program(), session.home().string());
  EXPECT_EQ(report.size(), 15u);
  EXPECT_EQ(report["path_entries"].size(), 12u);
  EXPECT_EQ(report["path_entries"][11], "/p11");
  EXPECT_EQ(report["has_OPENAI_API_KEY"], false);
  EXPECT_EQ(report["has_CODEX_API_KEY"], true);
  EXPECT_EQ(report["env_SHELL"], nullptr);
  EXPECT_EQ(report["codex_bin_exists"], true);
  EXPECT_EQ(report["codex_config_exists"], true);
  EXPECT_EQ(report["codex_auth_json_exists"], false);
  EXPECT_EQ(report["codex_version"]["output_excerpt"], "codex-cli 9.9.9");

  // Objects are destroyed in reverse order, so this one first puts the long list back and path_env
  // then restores the real PATH.
  ScopedEnv no_path("PATH", nullptr);
  // An unset PATH gives one empty entry, not an empty list.
  EXPECT_EQ(codex_adapter::codex_environment_report("/nowhere", "/nowhere")["path_entries"], Json::array({""}));
}

TEST(TurnStartup, WhetherTheAccountReplyAsksForASignIn) {
  struct Case {
    Json reply;
    bool required;
  } cases[] = {{Json::object(), true},
               {{{"requiresOpenaiAuth", false}}, false},
               {{{"requiresOpenaiAuth", "false"}, {"requires_openai_auth", false}}, true},  // the first present member decides
               {{{"requires_openai_auth", false}}, false},
               {nullptr, true}};
  // Only a boolean false lifts the requirement: the string "false" leaves it standing, and so does
  // a reply that is null or lacks both spellings.
  for (const auto& c : cases) EXPECT_EQ(codex_adapter::requires_openai_auth(c.reply), c.required) << c.reply;
}

}  // namespace
