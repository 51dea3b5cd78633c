// The pure pieces of the desktop shell: asset lookup, the content-security policy, the asset scope,
// the grants and execute allowlist, the menu model and the configuration thread.
#include <gtest/gtest.h>
#include <pthread.h>

#include <filesystem>
#include <fstream>

#include "app/app_config.h"
#include "shell/asset_scope.h"
#include "shell/assets.h"
#include "shell/menu_model.h"
#include "shell/permissions.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Lookup is tested on paths alone, so the entries share one placeholder byte and give zero for
// both sizes. An array needs at least one element.
const unsigned char kNoBytes[1] = {0};
const shell_assets::PackedAsset kFixture[] = {
    {"/index.html", "text/html", kNoBytes, 0, 0},
    {"/about.html", "text/html", kNoBytes, 0, 0},
    {"/docs/index.html", "text/html", kNoBytes, 0, 0},
    {"/assets/app 1.js", "text/javascript", kNoBytes, 0, 0},
};

// An empty path and "/" give the index page, a trailing slash is ignored, and a name may match
// either name.html or name/index.html. Percent escapes are decoded first, so app%201.js finds "app
// 1.js". An unknown route falls back to /index.html, which lets the page handle it.
TEST(AssetLookup, FollowsTheRequestPathRules) {
  shell_assets::AssetTable table{kFixture, {}};
  const std::pair<const char*, const char*> cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/about", "/about.html"},
      {"/about/", "/about.html"},
      {"/docs", "/docs/index.html"},
      {"/assets/app%201.js", "/assets/app 1.js"},
      {"/no/such/route", "/index.html"},
      {"/about.html", "/about.html"},
  };
  for (auto [request, expected] : cases) {
    auto* asset = shell_assets::lookup(table, request);
    // A null result must end the test here, because the next line reads through the pointer.
    ASSERT_NE(asset, nullptr) << request;
    EXPECT_EQ(asset->path, expected) << request;
  }
  // This table holds /about.html alone. With no /index.html to fall back on, an unknown path gives
  // null, so callers must be ready for it.
  EXPECT_EQ(shell_assets::lookup(shell_assets::AssetTable{std::span(kFixture + 1, 1), {}}, "/x"), nullptr);
}

TEST(EmbeddedPage, UnpacksAndListsTheInlineScriptDigest) {
  auto table = shell_assets::embedded_assets();
  auto* index = shell_assets::lookup(table, "/");
  ASSERT_NE(index, nullptr);
  auto html = shell_assets::unpack(*index);
  ASSERT_TRUE(html) << html.error();
  // The size stored with the asset is its unpacked length, so it has to equal the length of the
  // text that comes out.
  EXPECT_EQ(html->size(), index->size);
  EXPECT_NE(html->find("<title>Quillbay</title>"), std::string::npos);
  // One digest per script file and one for the inline timer script, each "'sha256-…'" of 53 chars.
  ASSERT_EQ(table.script_digests.size(), 2u);
  // The 53 characters are 8 for the opening quote and "sha256-", 44 for the base64 form of a
  // 32-byte hash, and 1 for the closing quote.
  for (auto d : table.script_digests) {
    EXPECT_EQ(d.size(), 53u);
    EXPECT_TRUE(d.starts_with("'sha256-")) << d;
  }
  // Digests follow 'self' in the script-src directive, beginning with the first in the table.
  std::string csp = app_config::csp_header(table.script_digests);
  EXPECT_NE(csp.find("script-src 'self' " + std::string(table.script_digests[0])), std::string::npos) << csp;
}

// Four junk bytes claim to unpack to ten. The failure comes back as an error value that names the
// asset's path.
TEST(EmbeddedPage, ACorruptAssetIsAnErrorNotACrash) {
  const unsigned char junk[] = {1, 2, 3, 4};
  shell_assets::PackedAsset bad{"/x.js", "text/javascript", junk, sizeof junk, 10};
  EXPECT_EQ(shell_assets::unpack(bad).error(), "asset /x.js is corrupt");
}

// The header is built without digests here, so "script-src 'self';" with its semicolon shows that
// nothing was added after 'self'. The count catches a directive added or dropped outside the parts
// listed below.
TEST(ContentSecurityPolicy, HasElevenDirectivesWithOurSchemes) {
  EXPECT_EQ(app_config::csp_directives().size(), 11u);
  std::string csp = app_config::csp_header({});
  for (const char* part : {"base-uri 'none'", "default-src 'self' quillbay-app: quillbay-asset:", "object-src 'none'",
                           "form-action 'none'", "frame-ancestors 'none'", "script-src 'self';",
                           "style-src 'unsafe-inline' 'self'", "connect-src https: wss:"})
    EXPECT_NE(csp.find(part), std::string::npos) << part << " in " << csp;
}

// Builds an artifacts folder with one real file, a database beside it, and two symlinks inside it:
// escape.db leads out to the database, inside.png stays within.
class AssetScope : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(artifacts / "run1" / "nested");
    std::ofstream(artifacts / "run1" / "nested" / "shot 1.png") << "png";
    std::ofstream(dir / "telemetry.db") << "db";
    fs::create_symlink(dir / "telemetry.db", artifacts / "escape.db");
    fs::create_symlink(artifacts / "run1" / "nested" / "shot 1.png", artifacts / "inside.png");
  }
  // Escapes spaces alone, so "shot 1.png" becomes "shot%201.png". Other characters pass through
  // unchanged.
  std::string encoded(const fs::path& p) {
    std::string s = p.string(), out;
    for (char c : s) out += c == ' ' ? std::string("%20") : std::string(1, c);
    return out;
  }
  // Must stay declared before artifacts, whose initializer uses it; members are initialized in
  // declaration order.
  test_support::TempDir dir;
  fs::path artifacts = dir / "artifacts";
};

TEST_F(AssetScope, ServesFilesBelowArtifactsOnly) {
  auto ok = shell_assets::resolve_in_scope(artifacts, encoded(artifacts / "run1" / "nested" / "shot 1.png"));
  ASSERT_TRUE(ok) << ok.error();
  // The result is the resolved path, so the expected one is made canonical too. Otherwise a
  // symlink above the temporary directory would make equal files compare unequal.
  EXPECT_EQ(*ok, fs::canonical(artifacts / "run1" / "nested" / "shot 1.png"));
  EXPECT_TRUE(shell_assets::resolve_in_scope(artifacts, encoded(artifacts / "inside.png")));

  std::string a = artifacts.string();
  // The traversal cases lead to the real telemetry.db, so they can't pass just because a file is
  // missing. For example, run1%2F..%2F..%2Ftelemetry.db decodes to run1/../../telemetry.db, which
  // climbs from run1 past artifacts to the database.
  const std::string refused[] = {
      (dir / "telemetry.db").string(),                 // beside the folder
      a + "/../telemetry.db",                          // plain traversal
      a + "/%2e%2e/telemetry.db",                      // percent-encoded traversal
      a + "/run1%2F..%2F..%2Ftelemetry.db",            // encoded separators
      a + "/escape.db",                                // a symlink leaving the folder
      a,                                               // the folder itself
      "relative/path.png",
      a + "/run1/x%00.png",
  };
  for (const auto& path : refused) {
    auto r = shell_assets::resolve_in_scope(artifacts, path);
    EXPECT_FALSE(r) << path;
  }
  // A path inside the folder with no file behind it has its own message, "asset not found".
  EXPECT_TRUE(shell_assets::resolve_in_scope(artifacts, a + "/missing.png").error().starts_with("asset not found"));
}

// A grant depends on the plugin, the command, the window label and the page's origin together. The
// last case keeps the scheme but changes the host, and is still refused.
TEST(Grants, AllowOnlyListedCommandsForMainOnOurOrigin) {
  const std::string own = "quillbay-app://localhost/index.html";
  struct Case {
    const char* plugin;
    const char* command;
    const char* window;
    std::string url;
    bool allowed;
  };
  const Case cases[] = {
      {"window", "is_maximized", "main", own, true},
      {"window", "inner_size", "main", own, true},
      {"window", "internal_toggle_maximize", "main", own, true},
      {"window", "set_title", "main", own, false},
      {"window", "set_size", "main", own, false},
      {"shell", "execute", "main", own, true},
      {"shell", "spawn", "main", own, false},
      {"shell", "kill", "main", own, false},
      {"shell", "stdin_write", "main", own, false},
      {"clipboard-manager", "write_text", "main", own, true},
      {"clipboard-manager", "read_text", "main", own, false},
      {"updater", "download_and_install", "main", own, true},
      {"fs", "read_file", "main", own, false},
      {"app", "version", "other", own, false},
      {"app", "version", "main", "https://example.com/", false},
      {"app", "version", "main", "quillbay-app://evil.com/", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(bool(shell_permissions::check_grant(c.plugin, c.command, c.window, c.url)), c.allowed)
        << c.plugin << "." << c.command << " " << c.window << " " << c.url;
  // Adding or removing a single command changes this total, even when no case above covers it, so
  // the number must be updated along with the grant list.
  size_t total = 0;
  for (const auto& g : app_config::grants()) total += g.commands.size();
  EXPECT_EQ(total, 107u);
}

// The scheme decides. Even quillbay:, which the configuration registers for deep links, is refused
// here, as is text without a scheme.
TEST(Opener, OpensOnlyWebMailAndPhoneLinks) {
  for (const char* ok : {"https://example.com/a", "http://x.test", "mailto:a@b.c", "tel:+123"})
    EXPECT_TRUE(shell_permissions::check_opener_url(ok)) << ok;
  for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "quillbay://x", "ftp://x", "not a url"})
    EXPECT_FALSE(shell_permissions::check_opener_url(bad)) << bad;
}

TEST(ExecuteAllowlist, MapsProgramsToWhatTheyNeed) {
  test_support::TempDir dir;
  std::string folder = dir.path().string();
  using V = std::vector<std::string>;
  // The macOS form of the command is translated: the folder becomes the working directory of the
  // terminal and is not passed as an argument.
  auto plan = shell_permissions::plan_execute("open", {"-a", "Terminal", folder});
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->argv, V{"x-terminal-emulator"});
  EXPECT_EQ(plan->cwd, dir.path());
  EXPECT_EQ(shell_permissions::plan_execute("open", {"/tmp/a.txt"})->argv, (V{"xdg-open", "/tmp/a.txt"}));
  // The "--" keeps the paths after it from being read as options by the editor. The subl plan has
  // no such separator.
  EXPECT_EQ(shell_permissions::plan_execute("code", {"/w/a.txt", "/w/b"})->argv, (V{"code", "--", "/w/a.txt", "/w/b"}));
  EXPECT_EQ(shell_permissions::plan_execute("subl", {"/w/a.txt"})->argv, (V{"subl", "/w/a.txt"}));

  // Besides unlisted programs, this covers options where a path is expected, a second path for
  // xdg-open, an application other than Terminal, and a terminal folder that is missing or
  // relative.
  const std::pair<const char*, V> refused[] = {
      {"bash", {"-c", "id"}},
      {"explorer", {"C:\\"}},
      {"code", {"--install-extension", "evil"}},
      {"xdg-open", {"/a", "/b"}},
      {"xdg-open", {"--manual"}},
      {"open", {"-a", "Calculator", folder}},
      {"open", {"-a", "Terminal", folder + "/missing"}},
      {"open", {"-a", "Terminal", "relative"}},
  };
  for (const auto& [program, args] : refused)
    EXPECT_FALSE(shell_permissions::plan_execute(program, args)) << program;
  EXPECT_EQ(shell_permissions::plan_execute("bash", {}).error(), "program not allowed on the configured shell scope: bash");
}

TEST(MenuModel, FiveMenusWithoutAnyCloseItem) {
  auto config = app_config::build_config();
  ASSERT_TRUE(config) << config.error();
  auto menu = shell_menu::menu_without_close_window(*config);
  using enum shell_menu::Item;
  // The size is asserted first because the lines below index the menus directly.
  ASSERT_EQ(menu.size(), 5u);
  EXPECT_EQ(menu[0].title, "Quillbay");
  // The outer parentheses are needed: without them the macro would split its arguments at the
  // commas inside the braces.
  EXPECT_EQ(menu[0].items, (std::vector{about, separator, services, separator, hide, hide_others, separator, quit}));
  EXPECT_EQ(menu[1].title, "Edit");
  EXPECT_EQ(menu[1].items, (std::vector{undo, redo, separator, cut, copy, paste, select_all}));
  EXPECT_EQ(menu[2].title, "View");
  EXPECT_EQ(menu[3].title, "Window");
  EXPECT_EQ(menu[3].items, (std::vector{minimize, maximize}));
  EXPECT_EQ(menu[4].title, "Help");
  EXPECT_TRUE(menu[4].items.empty());
  // Leaving out a close item is not enough if another item carries its shortcut, so the
  // accelerators in all menus are checked against Ctrl+W.
  for (const auto& sub : menu)
    for (auto item : sub.items) EXPECT_NE(shell_menu::item_accelerator(item), "<Control>w");

  auto panel = shell_menu::about_metadata(*config);
  EXPECT_EQ(panel.name, "Quillbay");
  EXPECT_EQ(panel.version, "0.3.4");
  EXPECT_FALSE(panel.authors);
  EXPECT_FALSE(panel.copyright);
}

// The callback measures the stack of the thread it runs on and then builds the configuration. Its
// result is handed back to the caller, so stack has been written by the time it is read.
TEST(Configuration, BuildsOnAThreadWithAnEightMebibyteStack) {
  size_t stack = 0;
  auto config = app_config::run_on_large_stack([&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    return app_config::build_config();
  });
  ASSERT_TRUE(config) << config.error();
  // At least 8 × 1024 × 1024 = 8388608 bytes; a larger stack is accepted too.
  EXPECT_GE(stack, 8u * 1024 * 1024);
  EXPECT_EQ(config->window.label, "main");
  EXPECT_EQ(config->plugins["deep-link"]["desktop"]["schemes"], common::Json::array({"quillbay"}));
  EXPECT_EQ(config->plugins["updater"]["pubkey"].get<std::string>().size(), 152u);

  // An exception thrown in the callback comes back as an error holding its message. The lambda has
  // to spell out its return type, since a body without a return statement would be deduced as
  // void.
  auto failed = app_config::run_on_large_stack([]() -> Result<app_config::AppConfig> { throw std::runtime_error("boom"); });
  EXPECT_EQ(failed.error(), "boom");
  // A version needs three parts, and a part may not have a leading zero: "0.3" is too short and
  // "03" is malformed.
  EXPECT_FALSE(app_config::parse_version("0.3"));
  EXPECT_FALSE(app_config::parse_version("0.03.4"));
}

}  // namespace
