// The real executable under the test run's virtual display, each run on a private session bus:
// the window, the page's greeting through the bridge, the content-security policy, a second
// start, and the adapter mode that never touches GTK.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "common/file_io.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "support/file_text.h"

namespace {

using test_support::read_text;

// With both display variables removed, a start that tried to reach X11 or Wayland would find no
// display. The process must still answer on standard output with two JSON lines and end with code
// 1.
TEST(ShellProcess, AdapterModeNeedsNoDisplayAndReportsTheMissingRuntime) {
  auto r = test_support::run_command({"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", QB_APP_PATH,
                                      "--quillbay-codex-adapter", "--model", "x"});
  EXPECT_EQ(r.exit_code, 1);
  // The assertion below has to come before the split: on a missing newline, npos + 1 wraps to 0
  // and both halves would hold the whole output.
  auto newline = r.out.find('\n');
  ASSERT_NE(newline, std::string::npos) << r.out;
  std::string first = r.out.substr(0, newline), second = r.out.substr(newline + 1);
  // The compared prefix stops at the timestamp, whose value changes with each run. Comparing text
  // rather than parsed JSON also fixes the order of the keys.
  EXPECT_TRUE(first.starts_with("{\"content\":\"Codex adapter failed: Quillbay did not provide its managed Codex "
                                "runtime path.\",\"provider_error_code\":\"codex_cli_missing\",\"timestamp\":"))
      << first;
  EXPECT_TRUE(second.starts_with("{\"final_content\":\"\",\"provider_status\":\"failed\",\"provider_stop_reason\":"
                                 "\"error\",\"provider_thread_id\":null,\"provider_turn_id\":null,\"timestamp\":"))
      << second;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2);
}

// The shell script drives both starts and prints markers such as second-exit=0. The checks then
// read that output, the log files and the folders left in the temporary directory.
TEST(ShellProcess, OpensOneMaximizedWindowServesThePageAndHandsOverASecondStart) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (the test suite runs under xvfb-run)";
  test_support::TempDir dir;
  std::string t = dir.path().string();
  // The inner script is wrapped in single quotes, so no apostrophe may appear in it, not even in a
  // comment. It waits up to 1200 rounds of 0.1 s, about two minutes, for the page's last expected
  // log line. windows() matches the title and then the process id, so windows of other processes
  // don't count. The second start's flag merely begins like the adapter switch and must still end
  // with 0. The closing wait lets the shutdown finish before the logs are read.
  std::string script = R"SH(
set -u
# The session's own services (keyring, accessibility, settings) keep their files apart from the
# application's folders, so that what the application writes can be told from theirs.
export HOME="$T" XDG_DATA_HOME="$T/session/data" XDG_CACHE_HOME="$T/session/cache" QUILLBAY_LOG_DIR="$T/logs"
# GTK and WebKit keep their process-lifetime allocations to the end; a sanitizer build is not
# asked to report them.
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0"
exec dbus-run-session -- sh -c '
  export XDG_DATA_HOME="$T/data" XDG_CACHE_HOME="$T/cache"
  "$APP" >"$T/first.out" 2>&1 & pid=$!
  i=0
  while [ $i -lt 1200 ]; do
    grep -q "unlisted inline script" "$T/logs/frontend.log" 2>/dev/null && break
    sleep 0.1; i=$((i+1))
  done
  windows() {
    for w in $(xwininfo -root -tree | awk "\$2 == \"\\\"Quillbay\\\":\" {print \$1}"); do
      xprop -id "$w" _NET_WM_PID | grep -q "= $1\$" && echo "$w"
    done
  }
  for w in $(windows $pid); do xprop -id "$w" WM_NAME _NET_WM_STATE; done
  "$APP" --quillbay-codex-adapter-later >"$T/second.out" 2>&1
  echo "second-exit=$?"
  # The first start presents its window again; a slow machine may take a while to list it.
  i=0
  while n=$(windows $pid | wc -l); [ "$n" -ne 1 ] && [ $i -lt 200 ]; do sleep 0.1; i=$((i+1)); done
  echo "windows=$n"
  kill -0 $pid && echo "first-running=yes"
  kill $pid; wait $pid; echo "first-exit=$?"
' 2>/dev/null
)SH";
  // The paths travel as environment variables instead of being pasted into the script, so spaces
  // or quotes in them need no escaping.
  auto r = test_support::run_command({"sh", "-c", script}, "", {{"T", t}, {"APP", QB_APP_PATH}});
  std::string frontend = read_text(dir / "logs" / "frontend.log");
  EXPECT_NE(frontend.find("[page] greet reply: Hello, Quillbay! You've been greeted from the Quillbay back end!"),
            std::string::npos)
      << frontend << r.out << read_text(dir / "first.out");
  // The inline timer script has its digest in the policy and ran; an unlisted one did not.
  EXPECT_NE(frontend.find("[page] unlisted inline script ran=false"), std::string::npos) << frontend;
  // The title and state come from xprop before the second start. Maximized means both the vertical
  // and the horizontal state are set.
  EXPECT_NE(r.out.find("WM_NAME(STRING) = \"Quillbay\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("_NET_WM_STATE_MAXIMIZED_VERT"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("_NET_WM_STATE_MAXIMIZED_HORZ"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("second-exit=0"), std::string::npos) << r.out << read_text(dir / "second.out");
  // The newline is part of the match, since windows=1 alone would also be found in windows=10.
  EXPECT_NE(r.out.find("windows=1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("first-running=yes"), std::string::npos) << r.out << read_text(dir / "first.out");
  std::string backend = read_text(dir / "logs" / "backend.log");
  EXPECT_NE(backend.find("[Setup] Starting GTK setup"), std::string::npos) << backend;
  // The termination ran the orderly shutdown.
  EXPECT_NE(backend.find("[Shutdown] Done"), std::string::npos) << backend << read_text(dir / "first.out");

  // Everything the application wrote is under its own data and cache folders (and the logs the
  // test asked for), the web view's storage and caches included.
  auto entries = [](const std::filesystem::path& folder) {
    // Directory iteration has no fixed order, so the names are sorted before they are compared
    // with a literal list. A missing folder throws, which fails the test.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  };
  using Names = std::vector<std::string>;
  // first.out and second.out come from the script's own redirections. Any other new name at this
  // level fails the comparison.
  Names top = entries(dir.path());
  std::erase(top, "session");  // the session services' own files, when they wrote any
  EXPECT_EQ(top, (Names{"cache", "data", "first.out", "logs", "second.out"}));
  EXPECT_EQ(entries(dir / "data"), Names{"com.quillbay.quillbay"});
  EXPECT_EQ(entries(dir / "cache"), Names{"com.quillbay.quillbay"});
  EXPECT_TRUE(std::filesystem::is_directory(dir / "data" / "com.quillbay.quillbay" / "webview"));
}

}  // namespace
