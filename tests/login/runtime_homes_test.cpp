// Per-profile runtime homes: the config.toml rule, the mirror of a temporary HOME's ~/.codex into a
// profile's Codex home, the OpenCode home, and the file operations they rest on.
#include "login/runtime_homes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "login/profile_files.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace login_profiles;

const std::string kLine = R"(cli_auth_credentials_store = "file")";

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
unsigned home_file_mode(const fs::path& p) {
  struct stat info {};
  EXPECT_EQ(::lstat(p.c_str(), &info), 0) << p;
  return info.st_mode & 07777;
}

TEST(CodexProfileConfig, KeepsTheUsersSettingsButNotTheirCredentialStore) {
  struct Case {
    const char* name;
    std::string global;
    std::string profile;
  } cases[] = {
      {"top level and inside a table",
       "model = \"o3\"\ncli_auth_credentials_store = \"keyring\"\n\n[profiles.work]\ncli_auth_credentials_store = \"auto\"\n",
       kLine + "\n\nmodel = \"o3\"\n\n[profiles.work]\ncli_auth_credentials_store = \"auto\"\n"},
      {"only the dropped assignment", "cli_auth_credentials_store=\"keyring\"\n", kLine + "\n"},
      {"empty", "", kLine + "\n"},
      {"indented, CRLF, no final line feed", "  cli_auth_credentials_store   = 'x'\r\na = 1\r\nb = 2",
       kLine + "\n\na = 1\nb = 2\n"},
      {"a longer key and a bare mention are kept",
       "cli_auth_credentials_store_extra = 1\ncli_auth_credentials_store\n",
       kLine + "\n\ncli_auth_credentials_store_extra = 1\ncli_auth_credentials_store\n"},
      {"an indented table header ends the top level", "  [tui]\ncli_auth_credentials_store = \"x\"\n",
       kLine + "\n\n  [tui]\ncli_auth_credentials_store = \"x\"\n"},
      {"blank lines alone are kept", "\n", kLine + "\n\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(codex_profile_config(c.global), c.profile) << c.name;
}

// A temporary HOME with a ~/.codex of the user's own, and a runtime root for the profile homes.
class CodexHome : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_home_ = std::getenv("HOME");
    if (const char* codex = std::getenv("CODEX_HOME")) saved_codex_home_ = codex;
    ::setenv("HOME", home_.path().c_str(), 1);
    ::unsetenv("CODEX_HOME");
  }
  void TearDown() override {
    ::setenv("HOME", saved_home_.c_str(), 1);
    if (saved_codex_home_) ::setenv("CODEX_HOME", saved_codex_home_->c_str(), 1);
    else ::unsetenv("CODEX_HOME");
  }
  fs::path global() const { return home_ / ".codex"; }
  fs::path profile_home() const { return codex_profile_home(root_.path(), "p1"); }
  Result<fs::path> prepare() { return prepare_codex_profile_home(root_.path(), "p1"); }

  test_support::TempDir home_, root_;
  std::string saved_home_;
  std::optional<std::string> saved_codex_home_;
};

TEST_F(CodexHome, MirrorsConfigInstructionsAndSkills) {
  write(global() / "config.toml", "cli_auth_credentials_store = \"keyring\"\nmodel = \"o3\"\n");
  write(global() / "AGENTS.md", "be brief\n");
  write(global() / "AGENTS.override.md", "override\n");
  write(global() / "skills/review/SKILL.md", "review skill");
  ::chmod((global() / "skills/review/SKILL.md").c_str(), 0640);
  fs::create_directory_symlink("review", global() / "skills/linked");
  write(global() / "skills/.system/global-only", "never copied");
  write(profile_home() / "skills/.system/profile-own", "kept");
  write(profile_home() / "skills/stale/SKILL.md", "removed");
  write(profile_home() / "skills/review/old-file", "replaced");

  auto home = prepare();
  ASSERT_TRUE(home) << home.error();
  EXPECT_EQ(*home, root_ / "login-profiles/p1/codex-home");
  EXPECT_EQ(read(*home / "config.toml"), kLine + "\n\nmodel = \"o3\"\n");
  EXPECT_EQ(read(*home / "AGENTS.md"), "be brief\n");
  EXPECT_EQ(read(*home / "AGENTS.override.md"), "override\n");
  for (const char* name : {"config.toml", "AGENTS.md", "AGENTS.override.md"}) EXPECT_EQ(home_file_mode(*home / name), 0600u) << name;
  EXPECT_FALSE(fs::exists(*home / "auth.json"));

  EXPECT_EQ(read(*home / "skills/review/SKILL.md"), "review skill");
  EXPECT_EQ(home_file_mode(*home / "skills/review/SKILL.md"), 0640u);
  EXPECT_FALSE(fs::exists(*home / "skills/review/old-file"));
  ASSERT_TRUE(fs::is_symlink(*home / "skills/linked"));
  EXPECT_EQ(fs::read_symlink(*home / "skills/linked"), "review");
  EXPECT_FALSE(fs::exists(*home / "skills/stale"));
  EXPECT_EQ(read(*home / "skills/.system/profile-own"), "kept");
  EXPECT_FALSE(fs::exists(*home / "skills/.system/global-only"));

  // What goes away globally goes away here at the next preparation; without a global skills
  // folder the profile's skills stay as they are.
  fs::remove(global() / "AGENTS.md");
  fs::remove_all(global() / "skills");
  ASSERT_TRUE(prepare());
  EXPECT_FALSE(fs::exists(*home / "AGENTS.md"));
  EXPECT_TRUE(fs::exists(*home / "AGENTS.override.md"));
  EXPECT_TRUE(fs::exists(*home / "skills/review/SKILL.md"));

  write(global() / "AGENTS.md", std::string("\xff\xfe not text", 11));
  auto refused = prepare();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "failed to read global Codex instructions " + (global() / "AGENTS.md").string() +
                                 ": stream did not contain valid UTF-8");
}

TEST_F(CodexHome, TheGlobalHomeIsCodexHomeUnlessThatIsTheProfilesOwn) {
  write(home_ / "elsewhere/config.toml", "model = \"elsewhere\"\n");
  write(global() / "config.toml", "model = \"dot-codex\"\n");
  struct Case {
    std::optional<std::string> codex_home;
    const char* model;
  } cases[] = {
      {(home_ / "elsewhere").string(), "elsewhere"},
      {"  " + (home_ / "elsewhere").string() + "  ", "elsewhere"},
      {"   ", "dot-codex"},
      {profile_home().string() + "/", "dot-codex"},
      {std::nullopt, "dot-codex"},
  };
  for (const auto& c : cases) {
    if (c.codex_home) ::setenv("CODEX_HOME", c.codex_home->c_str(), 1);
    else ::unsetenv("CODEX_HOME");
    ASSERT_TRUE(prepare());
    EXPECT_EQ(read(profile_home() / "config.toml"), kLine + "\n\nmodel = \"" + c.model + "\"\n")
        << c.codex_home.value_or("(unset)");
  }
}

TEST_F(CodexHome, WithoutAGlobalHomeOnlyTheFileStoreLineRemains) {
  write(profile_home() / "AGENTS.md", "left from before");
  write(profile_home() / "skills/mine/SKILL.md", "kept");
  auto home = prepare();
  ASSERT_TRUE(home) << home.error();
  EXPECT_EQ(read(*home / "config.toml"), kLine + "\n");
  EXPECT_FALSE(fs::exists(*home / "AGENTS.md"));
  EXPECT_EQ(read(*home / "skills/mine/SKILL.md"), "kept");
}

TEST_F(CodexHome, NothingOutsideTheProfilesFolderIsTouched) {
  // A skills folder that became a link to somewhere else is replaced, not emptied through.
  test_support::TempDir outside;
  write(outside / "precious", "stays");
  write(global() / "skills/one/SKILL.md", "one");
  fs::create_directories(profile_home());
  fs::create_directory_symlink(outside.path(), profile_home() / "skills");
  ASSERT_TRUE(prepare());
  EXPECT_EQ(read(outside / "precious"), "stays");
  EXPECT_FALSE(fs::is_symlink(profile_home() / "skills"));
  EXPECT_TRUE(fs::exists(profile_home() / "skills/one/SKILL.md"));

  for (const char* id : {"..", "a/b", "", "."}) {
    auto refused = prepare_codex_profile_home(root_.path(), id);
    ASSERT_FALSE(refused) << id;
    EXPECT_EQ(refused.error(), std::string("invalid login profile id for a runtime home: ") + id);
    EXPECT_FALSE(replace_codex_auth_file(root_.path(), id, "{}"));
  }
  EXPECT_FALSE(fs::exists(root_ / "login-profiles/a"));
}

TEST_F(CodexHome, OpenCodeHomeMirrorsTheConfigFolderAndSeedsOnce) {
  test_support::TempDir config;
  const char* saved_config = std::getenv("XDG_CONFIG_HOME");
  const std::string saved = saved_config ? saved_config : "";
  ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  test_support::TempDir real_config;
  write(real_config / "opencode.json", R"({"theme":"dark"})");
  fs::create_directory_symlink(real_config.path(), config / "opencode");

  auto home = prepare_opencode_profile_home(root_.path(), "oc", R"({"anthropic":{"type":"api","key":"k1"}})");
  ASSERT_TRUE(home) << home.error();
  const fs::path root = root_ / "login-profiles/oc/opencode";
  EXPECT_EQ(home->data, root / "data");
  EXPECT_EQ(home->cache, root / "cache");
  EXPECT_EQ(home->auth_file, root / "data/opencode/auth.json");
  EXPECT_EQ(read(home->auth_file), R"({"anthropic":{"type":"api","key":"k1"}})");
  EXPECT_EQ(home_file_mode(home->auth_file), 0600u);
  // The linked global folder is copied as a folder: OpenCode cannot write through it.
  EXPECT_FALSE(fs::is_symlink(home->config / "opencode"));
  EXPECT_EQ(read(home->config / "opencode/opencode.json"), R"({"theme":"dark"})");

  write(home->auth_file, "rewritten by opencode");
  fs::remove(config / "opencode");
  ASSERT_TRUE(prepare_opencode_profile_home(root_.path(), "oc", "{}"));
  EXPECT_EQ(read(home->auth_file), "rewritten by opencode");
  EXPECT_FALSE(fs::exists(home->config / "opencode"));
  ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
}

TEST(ProfileFiles, RestrictedWriterCopyAndSamePath) {
  test_support::TempDir t;
  write(t / "existing", "old");
  ::chmod((t / "existing").c_str(), 0444);
  ASSERT_TRUE(write_restricted_file(t / "existing", "new"));
  EXPECT_EQ(read(t / "existing"), "new");
  EXPECT_EQ(home_file_mode(t / "existing"), 0600u);
  ::umask(022);
  ASSERT_TRUE(write_restricted_file(t / "fresh", "x"));
  EXPECT_EQ(home_file_mode(t / "fresh"), 0600u);

  // A link is never written through.
  fs::create_symlink(t / "existing", t / "link");
  auto through = write_restricted_file(t / "link", "hijack");
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error(), "failed to open " + (t / "link").string() + ": Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(read(t / "existing"), "new");

  auto missing = copy_path(t / "nothing", t / "copy");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "failed to inspect " + (t / "nothing").string() + ": No such file or directory (os error 2)");
  EXPECT_TRUE(remove_path_if_exists(t / "nothing"));
  ASSERT_TRUE(remove_path_if_exists(t / "link"));
  EXPECT_TRUE(fs::exists(t / "existing"));

  fs::create_directories(t / "a/b");
  EXPECT_TRUE(same_path(t / "a/b", t / "a//b/"));
  EXPECT_TRUE(same_path(t / "a/b", t / "a/../a/b"));
  EXPECT_FALSE(same_path(t / "a", t / "a/b"));
  EXPECT_FALSE(same_path(t / "x/../a", t / "y/../a"));  // neither resolves
}

}  // namespace
