// The sign-in callback address test and the navigation guard built on it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "app/app_handle.h"
#include "log/logging.h"
#include "common/web_url.h"
#include "shell/navigation_guard.h"
#include "support/temp_dir.h"
#include "sync/auth_callback.h"
#include "sync/auth_callback_server.h"

namespace {

// Checks which addresses count as the sign-in callback, where its port comes from, and what the
// navigation guard does with it: the callback is cancelled and sent on as an event, while other
// navigations are loaded, opened outside or refused. Text that does not parse as a web address
// counts as no callback. The port and the log directory are read from environment variables shared
// by the whole process, so tests set or clear them before the calls that depend on them. The guard
// tests collect events through the application's event sink.
bool is_callback(const std::string& text) {
  auto url = common::parse_web_url(text);
  return url && auth_callback::is_auth_callback_url(*url);
}

// Clearing the variable in TearDown also works when an ASSERT leaves the test early, so a port set
// by one test does not reach the next.
class CallbackPortEnv : public ::testing::Test {
 protected:
  void TearDown() override { unsetenv("QUILLBAY_AUTH_CALLBACK_PORT"); }
};

TEST_F(CallbackPortEnv, RecognisesOnlyTheCallbackAddress) {
  // A value inherited from the surrounding shell would replace the default port 34117 that the
  // table expects.
  unsetenv("QUILLBAY_AUTH_CALLBACK_PORT");
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:34117/kinde/callback?code=1#x", true},
      {"http://127.0.0.1:34117/kinde/callback", true},
      {"HTTP://127.0.0.1:34117/kinde/callback", true},
      {"http://127.1:34117/kinde/callback", true},        // IPv4 shorthand
      {"http://0x7f.0.0.1:34117/kinde/callback", true},   // hexadecimal part
      {"http://2130706433:34117/kinde/callback", true},   // one number
      {"http://user:pw@127.0.0.1:34117/kinde/callback", true},
      {"http://127.0.0.1:34117/kinde/x/../callback", true},
      {"https://127.0.0.1:34117/kinde/callback", false},
      {"http://localhost:34117/kinde/callback", false},
      {"http://[::1]:34117/kinde/callback", false},
      {"http://127.0.0.1:34118/kinde/callback", false},
      {"http://127.0.0.1:34117/kinde/callback/", false},
      {"http://127.0.0.1/kinde/callback", false},
      {"quillbay-app://localhost/index.html", false},
      {"about:blank", false},
  };
  for (auto [url, expected] : cases) EXPECT_EQ(is_callback(url), expected) << url;
}

TEST_F(CallbackPortEnv, PortComesFromTheEnvironmentWhenValid) {
  // A value that is not a port from start to end falls back to 34117: 70000 is above 65535, and a
  // leading space or a lone sign is refused. A plus sign before digits is accepted.
  const std::pair<const char*, uint16_t> cases[] = {
      {"", 34117}, {"abc", 34117}, {"-1", 34117}, {"70000", 34117}, {" 34118", 34117}, {"+", 34117},
      {"+34118", 34118}, {"80", 80},
  };
  for (auto [value, port] : cases) {
    // The last argument makes setenv replace the value left by the previous case.
    setenv("QUILLBAY_AUTH_CALLBACK_PORT", value, 1);
    EXPECT_EQ(auth_callback::auth_callback_port(), port) << "'" << value << "'";
  }
  setenv("QUILLBAY_AUTH_CALLBACK_PORT", "80", 1);
  // With port 80 configured, an address that names no port matches.
  EXPECT_TRUE(is_callback("http://127.0.0.1/kinde/callback"));
  // Port 80 is the default of http, so the parsed address holds no port even when the text names
  // it; both spellings must still compare equal to the configured 80.
  EXPECT_TRUE(is_callback("http://127.0.0.1:80/kinde/callback"));
}

TEST(WebUrl, RefusesMalformedAddresses) {
  for (const char* bad : {"", "no-scheme", "http://", "http://a:99999/", "http://a:x/", "http://1.2.3.256/",
                          "http://ex ample.com/"})
    EXPECT_FALSE(common::parse_web_url(bad)) << bad;
  // One address shows each normalisation: the host is lowercased, the default port is dropped, and
  // "/a/./b/../c" becomes "/a/c". The query and fragment come without their "?" and "#".
  auto url = common::parse_web_url("http://Example.COM:80/a/./b/../c?q=1#f");
  ASSERT_TRUE(url);
  EXPECT_EQ(*url->host, "example.com");
  EXPECT_FALSE(url->port);
  EXPECT_EQ(url->path, "/a/c");
  EXPECT_EQ(*url->query, "q=1");
  EXPECT_EQ(*url->fragment, "f");
}

TEST(NavigationGuard, CancelsTheCallbackEmitsTheWholeUrlAndLogsItRedacted) {
  unsetenv("QUILLBAY_AUTH_CALLBACK_PORT");
  test_support::TempDir dir;
  // Set before logging starts, so that backend.log is written where the test reads it back.
  setenv("QUILLBAY_LOG_DIR", (dir / "logs").c_str(), 1);
  std::mutex m;
  std::vector<std::pair<std::string, common::Json>> events;
  app::AppOptions options;
  options.dirs = platform::app_dirs_under(dir.path());
  // The sink holds references to the mutex and the list, so both are declared before the
  // application and outlive it.
  options.event_sink = [&](std::string_view e, const common::Json& p) {
    std::lock_guard lock(m);
    events.emplace_back(std::string(e), p);
  };
  app::AppHandle app(std::move(options));
  ASSERT_TRUE(logging::init_logging(app.log_context()));

  const std::string url = "http://127.0.0.1:34117/kinde/callback?code=SECRETCODE&state=SECRETSTATE#frag";
  EXPECT_FALSE(shell_navigation::allow_navigation(url, app));
  // Only the port differs from the callback here, and that is enough to let the navigation through
  // without an event; the count of one below depends on it.
  EXPECT_TRUE(shell_navigation::allow_navigation("http://127.0.0.1:34118/kinde/callback?code=1", app));
  EXPECT_TRUE(shell_navigation::allow_navigation("quillbay-app://localhost/index.html", app));

  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "kinde-auth-callback");
  // The event carries the address whole, code and fragment included, whereas the log line may show
  // only the names of the parameters.
  EXPECT_EQ(events[0].second, common::Json(url));

  std::ifstream log(dir / "logs" / "backend.log");
  std::stringstream text;
  text << log.rdbuf();
  EXPECT_NE(text.str().find("[Auth] Intercepted main webview Kinde callback navigation: "
                            "http://127.0.0.1:34117/kinde/callback?code=[redacted]&state=[redacted]#[redacted]"),
            std::string::npos)
      << text.str();
  // Both the code and the state begin with SECRET, so one search covers the two values.
  EXPECT_EQ(text.str().find("SECRET"), std::string::npos);
  unsetenv("QUILLBAY_LOG_DIR");
}

// The window shows the application's own pages only; activated links to the outside go to the
// system's opener, and other addresses are refused.
TEST(NavigationGuard, DecidesWhereANavigationGoes) {
  using shell_navigation::NavigationDecision;
  using shell_navigation::NavigationRequest;
  // These describe how a navigation began. A script's has no flag set, so a window opened by
  // script differs from one opened by the user only in user_gesture.
  const NavigationRequest script{}, click{.link_click = true}, modified_click{.link_click = true, .meta_or_alt = true},
      gesture_window{.new_window = true, .user_gesture = true}, script_window{.new_window = true};
  // The same https address is opened outside after a plain click but refused for a script, a
  // window without a gesture or a click with a modifier. A click does not help file or ftp
  // addresses, and the application's own scheme loads only with the host localhost.
  const struct {
    const char* uri;
    NavigationRequest request;
    NavigationDecision decision;
  } cases[] = {
      {"quillbay-app://localhost/index.html", script, NavigationDecision::load},
      {"quillbay-app://localhost/other.html", click, NavigationDecision::load},
      {"quillbay-app://elsewhere/index.html", script, NavigationDecision::refuse},
      {"https://example.com/", click, NavigationDecision::open_externally},
      {"http://127.0.0.1:8080/x", gesture_window, NavigationDecision::open_externally},
      {"mailto:someone@example.com", click, NavigationDecision::open_externally},
      {"tel:123", click, NavigationDecision::open_externally},
      {"https://example.com/", script, NavigationDecision::refuse},
      {"https://example.com/", script_window, NavigationDecision::refuse},
      {"https://example.com/", modified_click, NavigationDecision::refuse},
      {"file:///etc/passwd", click, NavigationDecision::refuse},
      {"ftp://example.com/", click, NavigationDecision::refuse},
      {"quillbay-asset://localhost/frame.html", script, NavigationDecision::load},
      {"about:blank", script, NavigationDecision::load},
      {"about:srcdoc", script, NavigationDecision::load},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_navigation::decide_navigation(c.uri, c.request), c.decision) << c.uri;
}

// With port 0 configured the system chooses the server's port: the guard takes the callback at the
// address the server listens on, not at the configured one.
TEST_F(CallbackPortEnv, WithPortZeroTheGuardTakesTheCallbackAtTheBoundPort) {
  // The variable is set before the server starts, as the server takes its port from it.
  setenv("QUILLBAY_AUTH_CALLBACK_PORT", "0", 1);
  test_support::TempDir dir;
  setenv("QUILLBAY_LOG_DIR", (dir / "logs").c_str(), 1);
  std::mutex m;
  std::vector<std::string> events;
  app::AppOptions options;
  options.dirs = platform::app_dirs_under(dir.path());
  options.event_sink = [&](std::string_view e, const common::Json&) {
    std::lock_guard lock(m);
    events.emplace_back(e);
  };
  app::AppHandle app(std::move(options));
  ASSERT_TRUE(logging::init_logging(app.log_context()));
  auto base = auth_callback::ensure_auth_callback_server_started(app);
  ASSERT_TRUE(base) << base.error();
  // The returned address must already name the port the system chose, since a sign-in page could
  // not call back to port 0.
  ASSERT_FALSE(base->starts_with("http://127.0.0.1:0/")) << *base;

  // The callback is built from the server's own address, so a guard that compared with the
  // configured 0 would let it through and fail here.
  EXPECT_FALSE(shell_navigation::allow_navigation(*base + "?code=1&state=s", app));
  std::lock_guard lock(m);
  EXPECT_EQ(events, std::vector<std::string>{"kinde-auth-callback"});
}

}  // namespace
