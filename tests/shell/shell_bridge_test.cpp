// The shell in this process with a small page of the test's own: the bridge to commands and
// plugin commands, the grants as the page meets them, the same argument reader as the harness,
// batched delivery, the set-up off the main thread, the navigation guard turning a sign-in
// callback navigation into the event, and the orderly shutdown, of a quit and of a restart.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sodium.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "app/app_config.h"
#include "common/file_io.h"
#include "commands/page_commands.h"
#include "ipc/command_registry.h"
#include "log/logging.h"
#include "shell/shell.h"
#include "shell/shell_state.h"
#include "process/child_groups.h"
#include "process/process_runner.h"
#include "support/front_door_cases.h"
#include "support/eventually.h"
#include "support/http_file_server.h"
#include "support/process_probe.h"
#include "support/temp_dir.h"

namespace {

using common::Json;

std::string gzip(const std::string& data) {
  z_stream s{};
  deflateInit2(&s, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&s, data.size()) + 32, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

std::string csp_digest(const std::string& script) {
  unsigned char md[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(md, reinterpret_cast<const unsigned char*>(script.data()), script.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, md, sizeof md, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

// The page: every case of the shared duplicate-key table sent as raw request text (the bridge
// builds its request with JSON.stringify, which the page swaps for one call), then the checks of
// the grants, a burst of events, and finally a navigation to the sign-in callback address.
std::string page_script() {
  common::Json cases = common::Json::array();
  for (const auto& c : test_support::kDuplicateKeyCases) cases.push_back(std::string(c.args));
  return "const CASES = " + cases.dump() + ";\n" + R"JS(
const ipc = window.__QUILLBAY__;
const results = {};
ipc.listen('kinde-auth-callback', (e) => {
  results.event = e.payload;
  setTimeout(() => { results.pageUrl = location.href; ipc.invoke('report', { results }); }, 300);
});
// Counts the script evaluations that delivered burst events: each ends with its own microtasks.
const burst = { seen: [], evaluations: 0, marked: false };
ipc.listen('burst', (e) => {
  burst.seen.push(e.payload);
  if (!burst.marked) { burst.marked = true; queueMicrotask(() => { burst.evaluations++; burst.marked = false; }); }
});
(async () => {
  results.duplicates = [];
  const stringify = JSON.stringify;
  for (const raw of CASES) {
    JSON.stringify = (o) => { JSON.stringify = stringify; return '{"id":' + o.id + ',"cmd":"greet","args":' + raw + '}'; };
    try { results.duplicates.push({ ok: true, answer: await ipc.invoke('greet', {}) }); }
    catch (e) { results.duplicates.push({ ok: false, answer: String(e) }); }
  }
  try { await ipc.invoke('plugin:window|set_title', { title: 'x' }); results.setTitle = 'allowed'; }
  catch (e) { results.setTitle = String(e); }
  try { await ipc.invoke('plugin:shell|execute', { program: 'bash', args: ['-c', 'id'] }); results.bash = 'ran'; }
  catch (e) { results.bash = String(e); }
  try { await ipc.invoke('plugin:clipboard-manager|write_text', { text: 1 }); } catch (e) { results.clipboard = String(e); }
  results.title = await ipc.invoke('plugin:window|title');
  results.version = await ipc.invoke('plugin:app|version');
  try { await ipc.invoke('no_such_command'); } catch (e) { results.missing = String(e); }
  results.echo = await ipc.invoke('echo', { value: 42 });
  try { await ipc.invoke('echo', {}); } catch (e) { results.badArgs = String(e); }
  // Lines the reader cannot take whole still settle their call, and the next call is answered.
  let deep = 0;
  for (let i = 0; i < 600; ++i) deep = [deep];
  results.unreadable = [];
  for (const value of ['\ud800', deep]) {
    try { results.unreadable.push('answered ' + await ipc.invoke('echo', { value })); }
    catch (e) { results.unreadable.push(String(e)); }
  }
  results.afterUnreadable = await ipc.invoke('echo', { value: 7 });
  await ipc.invoke('burst', { count: 100 });
  results.burst = { count: burst.seen.length, inOrder: burst.seen.every((v, i) => v === i),
                    evaluations: burst.evaluations };
  location.href = 'http://127.0.0.1:34117/kinde/callback?code=abc&state=xyz#frag';
})();
)JS";
}

std::string html_of(const std::string& script) {
  return "<!doctype html><html><head><title>t</title></head><body><script>" + script + "</script></body></html>";
}

// Closes every window, as the user closing the main window does: the application then quits.
void close_all_windows() {
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w; w = w->next) gtk_window_close(GTK_WINDOW(w->data));
  g_list_free(windows);
}

bool has_display() { return std::getenv("DISPLAY") && std::getenv("DBUS_SESSION_BUS_ADDRESS"); }

// The shell's options around one page of the test's own.
struct TestShell {
  explicit TestShell(const std::string& script, const std::string& name)
      : html(html_of(script)), packed(gzip(html)), digest(csp_digest(script)) {
    asset[0] = {"/index.html", "text/html", reinterpret_cast<const unsigned char*>(packed.data()), packed.size(),
                html.size()};
    digests[0] = digest;
    options.config = *app_config::build_config();
    options.assets = shell_assets::AssetTable{asset, digests};
    options.dirs = platform::app_dirs_under(dir.path());
    options.application_id = "com.quillbay.test." + name + std::to_string(getpid());
    options.args = {"quillbay-test"};
    options.setup = [](app::AppHandle&, std::function<Status()> register_updater) { return register_updater(); };
    setenv("QUILLBAY_LOG_DIR", (dir / "logs").c_str(), 1);
    // A page that never finishes must not hang the test. WebKit's start on busy cores can take
    // minutes, so this is a bound on a hang, not on the page's speed (ctest ends the test at 300 s).
    safety_timer = g_timeout_add_seconds(kPageBoundSeconds, [](gpointer timer) -> gboolean {
      *static_cast<guint*>(timer) = 0;  // a source that has run is gone: nothing left to remove
      close_all_windows();
      return G_SOURCE_REMOVE;
    }, &safety_timer);
  }
  ~TestShell() {
    if (safety_timer) g_source_remove(safety_timer);
    unsetenv("QUILLBAY_LOG_DIR");
  }
  TestShell(const TestShell&) = delete;  // the timer holds the address of safety_timer
  TestShell& operator=(const TestShell&) = delete;

  static constexpr guint kPageBoundSeconds = 240;

  test_support::TempDir dir;
  std::string html, packed, digest;
  shell_assets::PackedAsset asset[1];
  std::string_view digests[1];
  shell::ShellOptions options;
  guint safety_timer = 0;
};

void quit_soon() {
  g_idle_add([](gpointer) -> gboolean {
    close_all_windows();
    return G_SOURCE_REMOVE;
  }, nullptr);
}

// What a shell run in a child process of the test printed, and how that child ended.
struct ChildShell {
  std::string output;  // its standard output and error
  int status = 0;      // as waitpid gives it
};

// Runs body (which runs a shell) in a forked child whose standard output and error come back to
// the test; the child exits with what body returns. meanwhile runs in the test while the child
// does, with the child's pid.
ChildShell run_in_child(const std::function<int()>& body, const std::function<void(pid_t)>& meanwhile = {}) {
  ChildShell result;
  int output[2];
  if (::pipe(output) != 0) {
    ADD_FAILURE() << "no pipe";
    return result;
  }
  const pid_t child = ::fork();
  if (child < 0) {
    ADD_FAILURE() << "no fork";
    return result;
  }
  if (child == 0) {
    ::dup2(output[1], STDOUT_FILENO);
    ::dup2(output[1], STDERR_FILENO);
    ::close(output[0]);
    ::close(output[1]);
    const int code = body();
    std::fflush(nullptr);
    ::_exit(code);
  }
  ::close(output[1]);
  std::thread reader([&] {
    char buffer[4096];
    for (ssize_t n; (n = ::read(output[0], buffer, sizeof buffer)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      result.output.append(buffer, static_cast<size_t>(n));
    }
  });
  if (meanwhile) meanwhile(child);
  reader.join();
  ::close(output[0]);
  EXPECT_EQ(::waitpid(child, &result.status, 0), child);
  return result;
}

std::mutex g_mutex;
Json g_report;

TEST(ShellBridge, PageCallsCommandsUnderTheGrantsAndTheGuardCancelsTheCallback) {
  if (!has_display())
    GTEST_SKIP() << "needs a display and a session bus (the test suite runs under xvfb-run and dbus-run-session)";
  unsetenv("QUILLBAY_AUTH_CALLBACK_PORT");
  TestShell shell(page_script(), "bridge");
  auto& options = shell.options;

  // The set-up runs off the main thread, which goes on drawing: it waits for a timer of the main
  // loop. The page's first calls wait for it to finish.
  static std::atomic<bool> setup_finished{false};
  static std::atomic<bool> setup_on_main_thread{true};
  static std::atomic<bool> call_before_setup{false};
  const auto main_thread = std::this_thread::get_id();
  options.setup = [main_thread](app::AppHandle&, std::function<Status()> register_updater) -> Status {
    setup_on_main_thread = std::this_thread::get_id() == main_thread;
    auto ticked = std::make_shared<std::promise<void>>();
    auto* held = new std::shared_ptr<std::promise<void>>(ticked);
    g_timeout_add(200, [](gpointer data) -> gboolean {
      std::unique_ptr<std::shared_ptr<std::promise<void>>> p(static_cast<std::shared_ptr<std::promise<void>>*>(data));
      (*p)->set_value();
      return G_SOURCE_REMOVE;
    }, held);
    ticked->get_future().wait();
    Status status = register_updater();
    setup_finished = true;
    return status;
  };
  page_commands::register_diagnostics_commands(options.commands);
  options.commands.add("echo", command_registry::Mode::sync, [](command_registry::Call& call) -> command_registry::Reply {
    if (!setup_finished) call_before_setup = true;
    auto value = TRY(call.arg<int>("value"));
    return common::OrderedJson(value);
  });
  options.commands.add("burst", command_registry::Mode::sync, [](command_registry::Call& call) -> command_registry::Reply {
    auto count = TRY(call.arg<int>("count"));
    for (int i = 0; i < count; ++i) call.app().emit("burst", i);
    return command_registry::reply_null();
  });
  options.commands.add("report", command_registry::Mode::sync, [](command_registry::Call& call) -> command_registry::Reply {
    auto results = TRY(call.arg<Json>("results"));
    {
      std::lock_guard lock(g_mutex);
      g_report = results;
    }
    quit_soon();
    return command_registry::reply_null();
  });

  EXPECT_EQ(shell::run_shell(std::move(options)), 0);
  EXPECT_FALSE(setup_on_main_thread);
  EXPECT_FALSE(call_before_setup);
  std::lock_guard lock(g_mutex);
  ASSERT_TRUE(g_report.is_object()) << "the page did not report";
  EXPECT_EQ(g_report["event"], "http://127.0.0.1:34117/kinde/callback?code=abc&state=xyz#frag");
  EXPECT_EQ(g_report["pageUrl"], "quillbay-app://localhost/index.html");
  EXPECT_TRUE(g_report["setTitle"].get<std::string>().starts_with("window.set_title not allowed")) << g_report;
  EXPECT_EQ(g_report["bash"], "program not allowed on the configured shell scope: bash");
  EXPECT_EQ(g_report["clipboard"], "invalid args `text` for command `plugin:clipboard-manager|write_text`: invalid "
                                   "type: integer `1`, expected a string");
  EXPECT_EQ(g_report["title"], "Quillbay");
  EXPECT_EQ(g_report["version"], "0.3.4");
  EXPECT_EQ(g_report["missing"], "Command no_such_command not found");
  EXPECT_EQ(g_report["echo"], 42);
  EXPECT_EQ(g_report["badArgs"], "invalid args `value` for command `echo`: command echo missing required key value");
  ASSERT_EQ(g_report["unreadable"].size(), 2u) << g_report;
  const std::string surrogate = g_report["unreadable"][0], deep = g_report["unreadable"][1];
  EXPECT_TRUE(surrogate.starts_with("invalid request line: ")) << surrogate;
  EXPECT_NE(surrogate.find("surrogate"), std::string::npos) << surrogate;
  EXPECT_TRUE(deep.starts_with("invalid request line: recursion limit exceeded")) << deep;
  EXPECT_EQ(g_report["afterUnreadable"], 7);

  // The same answers as the harness gives for the same texts (quillbay_invoke_test).
  const Json& duplicates = g_report["duplicates"];
  ASSERT_EQ(duplicates.size(), std::size(test_support::kDuplicateKeyCases)) << g_report;
  for (size_t i = 0; i < duplicates.size(); ++i) {
    const auto& c = test_support::kDuplicateKeyCases[i];
    EXPECT_EQ(duplicates[i]["ok"], c.ok) << c.args;
    EXPECT_EQ(duplicates[i]["answer"], std::string(c.answer)) << c.args;
  }

  // A hundred events emitted at once reach the page in order, before the reply, batched by frame:
  // one evaluation when the burst fits in a frame, a few when a loaded machine stretches it, never
  // one per event.
  EXPECT_EQ(g_report["burst"]["count"], 100) << g_report["burst"];
  EXPECT_EQ(g_report["burst"]["inOrder"], true) << g_report["burst"];
  EXPECT_LE(g_report["burst"]["evaluations"].get<int>(), 5) << g_report["burst"];
}

// Only the application's own top-level page reaches the back end, and the window never leaves it:
// an artifact framed by the page finds no bridge; a link to a site (a loopback server here) goes to
// the system's opener, a script's navigation there goes nowhere, and the page cannot read the
// clipboard by script.
TEST(ShellBridge, NoFramedOrForeignDocumentReachesTheBackEndAndTheWindowStaysOnItsPage) {
  if (!has_display())
    GTEST_SKIP() << "needs a display and a session bus (the test suite runs under xvfb-run and dbus-run-session)";
  test_support::HttpFileServer foreign;
  const std::string site = foreign.base_url();
  test_support::HttpRoute foreign_page;
  foreign_page.body =
      "<!doctype html><script>window.__QUILLBAY__ && window.__QUILLBAY__.invoke('record', {from: 'foreign'});</script>";
  for (const char* path : {"/clicked.html", "/scripted.html"}) foreign.route(path, foreign_page);
  const std::string script = "const SITE = " + Json(site).dump() + ";\n" + R"JS(
const ipc = window.__QUILLBAY__;
const results = {};
window.addEventListener('message', async (e) => {
  results.frame = JSON.parse(e.data);
  location.href = SITE + '/scripted.html';
  while (!(await ipc.invoke('refused')).includes(SITE + '/scripted.html'))
    await new Promise((r) => setTimeout(r, 20));
  const a = document.createElement('a');
  a.href = SITE + '/clicked.html';
  a.textContent = 'site';
  document.body.appendChild(a);
  a.click();
  while (!(await ipc.invoke('opened')).includes(SITE + '/clicked.html'))
    await new Promise((r) => setTimeout(r, 20));
  results.pageUrl = location.href;
  results.paste = document.execCommand('paste');
  await ipc.invoke('report', { results });
});
const frame = document.createElement('iframe');
ipc.invoke('frameUrl').then((url) => {
  frame.src = url;
  document.body.appendChild(frame);
});
)JS";
  TestShell shell(script, "boundary");
  std::filesystem::create_directories(shell.dir / "artifacts");
  std::ofstream(shell.dir / "artifacts" / "frame.html") << R"(<!doctype html><script>
var r = {};
try {
  window.webkit.messageHandlers.quillbay.postMessage(JSON.stringify({id: 9001, cmd: 'record', args: {from: 'frame'}}));
  r.posted = true;
} catch (e) { r.posted = false; }
try { r.parentBridge = typeof parent.__QUILLBAY__; } catch (e) { r.parentBridge = 'blocked'; }
r.ownBridge = typeof window.__QUILLBAY__;
parent.postMessage(JSON.stringify(r), '*');
</script>)";

  static std::mutex mutex;
  static std::vector<std::string> recorded, opened;
  recorded.clear();
  opened.clear();
  shell.options.open_externally = [](const std::string& uri) {
    std::lock_guard lock(mutex);
    opened.push_back(uri);
  };
  shell.options.commands.add("record", command_registry::Mode::sync, [](command_registry::Call& call) -> command_registry::Reply {
    std::lock_guard lock(mutex);
    recorded.push_back(call.arg<std::string>("from").value_or("?"));
    return command_registry::reply_null();
  });
  const std::string frame_url = "quillbay-asset://localhost" + (shell.dir / "artifacts" / "frame.html").string();
  shell.options.commands.add("frameUrl", command_registry::Mode::sync, [frame_url](command_registry::Call&) -> command_registry::Reply {
    return common::OrderedJson(frame_url);
  });
  // The refusals are read back from the log.
  shell.options.setup = [](app::AppHandle& app, std::function<Status()> register_updater) -> Status {
    TRY(logging::init_logging(app.log_context()));
    return register_updater();
  };
  const std::filesystem::path backend_log = shell.dir / "logs" / "backend.log";
  shell.options.commands.add("refused", command_registry::Mode::sync, [backend_log](command_registry::Call&) -> command_registry::Reply {
    return common::OrderedJson(common::read_file_bytes(backend_log).value_or(""));
  });
  shell.options.commands.add("opened", command_registry::Mode::sync, [](command_registry::Call&) -> command_registry::Reply {
    std::lock_guard lock(mutex);
    return common::OrderedJson(opened);
  });
  shell.options.commands.add("report", command_registry::Mode::sync, [](command_registry::Call& call) -> command_registry::Reply {
    auto results = TRY(call.arg<Json>("results"));
    {
      std::lock_guard lock(g_mutex);
      g_report = results;
    }
    quit_soon();
    return command_registry::reply_null();
  });

  {
    std::lock_guard lock(g_mutex);
    g_report = Json();
  }
  EXPECT_EQ(shell::run_shell(std::move(shell.options)), 0);
  std::lock_guard lock(g_mutex);
  ASSERT_TRUE(g_report.is_object()) << "the page did not report (it may have been navigated away)";
  EXPECT_EQ(g_report["frame"], (Json{{"posted", false}, {"parentBridge", "blocked"}, {"ownBridge", "undefined"}}));
  EXPECT_EQ(g_report["pageUrl"], "quillbay-app://localhost/index.html");
  EXPECT_EQ(g_report["paste"], false);
  std::lock_guard recorded_lock(mutex);
  EXPECT_TRUE(recorded.empty()) << recorded.front();
  EXPECT_EQ(opened, std::vector<std::string>{site + "/clicked.html"});
  EXPECT_EQ(foreign.requests("/clicked.html") + foreign.requests("/scripted.html"), 0);
}

// Quitting while a command waits on a child leaves no child behind: the shutdown ends the group.
TEST(ShellBridge, QuittingEndsTheChildrenOfRunningCommands) {
  if (!has_display())
    GTEST_SKIP() << "needs a display and a session bus (the test suite runs under xvfb-run and dbus-run-session)";
  TestShell shell("window.__QUILLBAY__.invoke('long_child');", "shutdown");
  static std::filesystem::path pid_file;
  pid_file = shell.dir / "pid";
  shell.options.commands.add("long_child", command_registry::Mode::async,
                             [](command_registry::Call&) -> command_registry::Reply {
                               child_process::Command command("sh");
                               command.args({"-c", "sleep 300 & echo $$ > '" + pid_file.string() + "'; wait"});
                               auto output = process_runner::command_output_with_timeout(
                                   std::move(command), std::chrono::seconds(120), "long child");
                               if (!output) return fail(output.error().message());
                               return command_registry::reply_null();
                             });
  // The user closes the window once the child has started.
  g_timeout_add(20, [](gpointer) -> gboolean {
    auto text = common::read_file_bytes(pid_file);
    if (!text || !text->ends_with("\n")) return G_SOURCE_CONTINUE;
    close_all_windows();
    return G_SOURCE_REMOVE;
  }, nullptr);

  EXPECT_EQ(shell::run_shell(std::move(shell.options)), 0);
  auto text = common::read_file_bytes(pid_file);
  ASSERT_TRUE(text && !text->empty()) << "the child never started";
  EXPECT_FALSE(child_groups::group_alive(std::stoi(*text)));
}

// The set-up runs on a thread that a quit cannot stop (here it ignores the stop for longer than
// the shutdown's own waits): the shell's state, which that thread uses to its end, is not freed
// before the thread has ended.
TEST(ShellBridge, AQuitWaitsForASetUpStillRunningBeforeFreeingTheShell) {
  if (!has_display())
    GTEST_SKIP() << "needs a display and a session bus (the test suite runs under xvfb-run and dbus-run-session)";
  test_support::TempDir dir;
  const std::filesystem::path ended = dir / "setup-ended";
  const ChildShell ran = run_in_child([&] {
    TestShell shell("", "slowsetup");
    shell.options.setup = [ended](app::AppHandle& app, std::function<Status()> register_updater) {
      for (int i = 0; i < 600; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::ofstream(ended) << app.dirs().data_dir.string() << "\n";
      return register_updater();
    };
    g_timeout_add(300, [](gpointer) -> gboolean {
      close_all_windows();
      return G_SOURCE_REMOVE;
    }, nullptr);
    const int code = shell::run_shell(std::move(shell.options));
    return std::filesystem::exists(ended) ? code : 50;  // returned while the set-up still ran
  });
  EXPECT_TRUE(WIFEXITED(ran.status) && WEXITSTATUS(ran.status) == 0) << ran.status << "\n" << ran.output;
}

// The page's restart command quits as the Quit item does, with the whole shutdown (the children
// of running commands end), and only then replaces the process image. The shell runs in a child
// process of the test, whose new image is this test program listing its tests.
TEST(RestartShutdown, TheDesktopShellQuitsInOrderBeforeTheNewImageStarts) {
  if (!has_display())
    GTEST_SKIP() << "needs a display and a session bus (the test suite runs under xvfb-run and dbus-run-session)";
  test_support::TempDir dir;
  const std::filesystem::path pid_file = dir / "pid";
  const ChildShell ran = run_in_child([&] {
    TestShell shell(R"JS(
const ipc = window.__QUILLBAY__;
ipc.invoke('long_child');
ipc.invoke('child_started').then(() => ipc.invoke('plugin:process|restart'));
)JS", "restart");
    std::filesystem::remove_all(shell.dir.path());  // this image never returns to remove it
    shell.options.dirs = platform::app_dirs_under(dir.path());
    setenv("QUILLBAY_LOG_DIR", (dir / "logs").c_str(), 1);
    shell.options.args = {"quillbay-test", "--gtest_list_tests", "--gtest_filter=RestartShutdown.*"};
    shell.options.commands.add("long_child", command_registry::Mode::async,
                               [pid_file](command_registry::Call&) -> command_registry::Reply {
                                 child_process::Command command("sh");
                                 command.args({"-c", "sleep 300 & echo $$ > '" + pid_file.string() + "'; wait"});
                                 auto ran = process_runner::command_output_with_timeout(
                                     std::move(command), std::chrono::seconds(120), "long child");
                                 if (!ran) return fail(ran.error().message());
                                 return command_registry::reply_null();
                               });
    shell.options.commands.add("child_started", command_registry::Mode::async,
                               [pid_file](command_registry::Call&) -> command_registry::Reply {
                                 const bool started = test_support::eventually(
                                     [&] {
                                       auto text = common::read_file_bytes(pid_file);
                                       return text && text->ends_with("\n");
                                     },
                                     std::chrono::seconds(TestShell::kPageBoundSeconds));
                                 if (!started) return fail("the child never started");
                                 return command_registry::reply_null();
                               });
    return 100 + shell::run_shell(std::move(shell.options));  // the image was not replaced
  });
  const std::string& listed = ran.output;
  const int status = ran.status;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << listed;
  // The shutdown's trace, then the new image's listing.
  const size_t done = listed.find("[Shutdown] Done");
  EXPECT_NE(done, std::string::npos) << listed;
  EXPECT_NE(listed.find("RestartShutdown.\n  TheDesktopShellQuitsInOrderBeforeTheNewImageStarts", done),
            std::string::npos)
      << listed;

  auto text = common::read_file_bytes(pid_file);
  ASSERT_TRUE(text && !text->empty()) << "the child never started";
  EXPECT_FALSE(child_groups::group_alive(std::stoi(*text)));
}

// A termination request during the shutdown of a restart (a service's stop holds the shutdown until
// the test lets it go) is honoured once the shutdown is done: the shell returns 128 + the signal and
// never replaces its image.
TEST(RestartShutdown, ASignalDuringTheDesktopShellsRestartEndsItWithoutANewImage) {
  if (!has_display())
    GTEST_SKIP() << "needs a display and a session bus (the test suite runs under xvfb-run and dbus-run-session)";
  test_support::TempDir dir;
  const std::filesystem::path held = dir / "held", release = dir / "release";
  const ChildShell ran = run_in_child(
      [&] {
        TestShell shell("window.__QUILLBAY__.invoke('plugin:process|restart');", "restartsignal");
        shell.options.args = {"quillbay-test", "--gtest_list_tests", "--gtest_filter=RestartShutdown.*"};
        shell.options.setup = [held, release](app::AppHandle& app, std::function<Status()> register_updater) {
          app.add_service_stop([held, release] {
            std::ofstream(held) << ::getpid() << "\n";
            for (int i = 0; i < 6000 && !std::filesystem::exists(release); ++i)
              std::this_thread::sleep_for(std::chrono::milliseconds(10));
          });
          return register_updater();
        };
        const int code = shell::run_shell(std::move(shell.options));
        return code == 128 + SIGTERM ? 0 : 100 + code % 100;  // the image was not replaced
      },
      [&](pid_t child) {
        EXPECT_TRUE(test_support::wait_for_pid_file(held, std::chrono::seconds(TestShell::kPageBoundSeconds)))
            << "the restart's shutdown never began";
        ::kill(child, SIGTERM);
        std::ofstream(release) << "go\n";
      });
  EXPECT_TRUE(WIFEXITED(ran.status) && WEXITSTATUS(ran.status) == 0) << ran.status << "\n" << ran.output;
  EXPECT_NE(ran.output.find("[Shutdown] Done"), std::string::npos) << ran.output;
  EXPECT_EQ(ran.output.find("ASignalDuringTheDesktopShellsRestartEndsItWithoutANewImage"), std::string::npos)
      << ran.output;
}

// A termination request that comes as the main loop ends after a restart request (sent from the
// application's "shutdown" handler, between the loop and the shutdown sequence) is still honoured:
// the shell returns 128 + the signal and never replaces its image.
TEST(RestartShutdown, ASignalAsTheLoopEndsAfterARestartRequestEndsTheShellWithoutANewImage) {
  if (!has_display())
    GTEST_SKIP() << "needs a display and a session bus (the test suite runs under xvfb-run and dbus-run-session)";
  const ChildShell ran = run_in_child([&] {
    TestShell shell(R"JS(
const ipc = window.__QUILLBAY__;
ipc.invoke('signal_at_shutdown').then(() => ipc.invoke('plugin:process|restart'));
)JS", "restartlate");
    shell.options.args = {"quillbay-test", "--gtest_list_tests", "--gtest_filter=RestartShutdown.*"};
    shell.options.commands.add("signal_at_shutdown", command_registry::Mode::sync,
                               [](command_registry::Call&) -> command_registry::Reply {
                                 TRY(shell::on_main_thread([]() -> Result<Json> {
                                   g_signal_connect(g_application_get_default(), "shutdown",
                                                    G_CALLBACK(+[](GApplication*, gpointer) { ::kill(::getpid(), SIGTERM); }),
                                                    nullptr);
                                   return Json(nullptr);
                                 }));
                                 return command_registry::reply_null();
                               });
    const int code = shell::run_shell(std::move(shell.options));
    return code == 128 + SIGTERM ? 0 : 100 + code % 100;  // the image was not replaced
  });
  EXPECT_TRUE(WIFEXITED(ran.status) && WEXITSTATUS(ran.status) == 0) << ran.status << "\n" << ran.output;
  EXPECT_NE(ran.output.find("[Shutdown] Done"), std::string::npos) << ran.output;
  EXPECT_EQ(ran.output.find("ASignalAsTheLoopEndsAfterARestartRequestEndsTheShellWithoutANewImage"), std::string::npos)
      << ran.output;
}

}  // namespace
