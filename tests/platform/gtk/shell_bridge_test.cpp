// The shell in this process with a small page of the test's own: the bridge to commands and
// plugin commands, the grants as the page meets them, and the navigation guard turning a
// sign-in callback navigation into the event.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstdlib>
#include <mutex>

#include "app/app_config.h"
#include "platform/gtk/shell.h"
#include "support/temp_dir.h"

// GTK, WebKit and GLib keep process-lifetime allocations, and the shell deliberately leaves its
// state alive for workers still finishing when the loop ends; neither is a leak to report.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-3\nleak:libgdk-3\nleak:libwebkit2gtk\nleak:libjavascriptcoregtk\nleak:libglib-2.0\n"
         "leak:libgobject-2.0\nleak:libgio-2.0\nleak:libfontconfig\nleak:libpango\nleak:libdbus-1\nleak:libatk\n"
         "leak:libatspi\nleak:shell::run_shell\n";
}

namespace {

using common::Json;

// Compresses in a single deflate call, which is enough only because the output buffer is sized
// from deflateBound beforehand. The string is then cut to total_out, so its size is the exact
// packed length that the asset entry reports.
std::string gzip(const std::string& data) {
  z_stream s{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own; 15
  // is the largest window, 32 KiB.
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

// Builds a CSP hash source, single quotes included. The 32 digest bytes become 44 base64
// characters plus the terminating NUL, which fits the zeroed 64-byte buffer.
std::string csp_digest(const std::string& script) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(script.data(), script.size(), md, &len, EVP_sha256(), nullptr);
  unsigned char b64[64] = {};
  EVP_EncodeBlock(b64, md, static_cast<int>(len));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

// The listener is registered before the navigation at the end, so the event cannot be missed. The
// report is sent only from that listener: if the navigation went through, the document and its
// collected results would be lost. The 300 ms pause gives a wrongly allowed navigation time to
// show in location.href.
const std::string kScript = R"JS(
const ipc = window.__QUILLBAY__;
const results = {};
ipc.listen('kinde-auth-callback', (e) => {
  results.event = e.payload;
  setTimeout(() => { results.pageUrl = location.href; ipc.invoke('report', { results }); }, 300);
});
(async () => {
  try { await ipc.invoke('plugin:window|set_title', { title: 'x' }); results.setTitle = 'allowed'; }
  catch (e) { results.setTitle = String(e); }
  try { await ipc.invoke('plugin:shell|execute', { program: 'bash', args: ['-c', 'id'] }); results.bash = 'ran'; }
  catch (e) { results.bash = String(e); }
  results.title = await ipc.invoke('plugin:window|title');
  results.version = await ipc.invoke('plugin:app|version');
  try { await ipc.invoke('no_such_command'); } catch (e) { results.missing = String(e); }
  results.echo = await ipc.invoke('echo', { value: 42 });
  try { await ipc.invoke('echo', {}); } catch (e) { results.badArgs = String(e); }
  location.href = 'http://127.0.0.1:34117/kinde/callback?code=abc&state=xyz#frag';
})();
)JS";

std::mutex g_mutex;
Json g_report;

TEST(ShellBridge, PageCallsCommandsUnderTheGrantsAndTheGuardCancelsTheCallback) {
  if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
    GTEST_SKIP() << "needs a display and a session bus (the test suite runs under xvfb-run and dbus-run-session)";
  unsetenv("QUILLBAY_AUTH_CALLBACK_PORT");
  test_support::TempDir dir;
  setenv("QUILLBAY_LOG_DIR", (dir / "logs").c_str(), 1);

  // The script element must hold exactly the bytes of kScript, since the digest is taken over
  // them; even added whitespace would change the hash.
  static const std::string html = "<!doctype html><html><head><title>t</title></head><body><script>" + kScript +
                                  "</script></body></html>";
  static const std::string packed = gzip(html);
  static const std::string digest = csp_digest(kScript);
  // The entry points into packed and html rather than owning them, so these are static and outlive
  // the shell state that stays alive after the loop. It carries both sizes, compressed and
  // uncompressed.
  static const shell_assets::PackedAsset assets[] = {
      {"/index.html", "text/html", reinterpret_cast<const unsigned char*>(packed.data()), packed.size(), html.size()}};
  static const std::string_view digests[] = {digest};

  shell::ShellOptions options;
  options.config = *app_config::build_config();
  options.assets = shell_assets::AssetTable{assets, digests};
  options.dirs = platform::app_dirs_under(dir.path());
  // The pid keeps the id unique per run: GApplication would treat a second process with the same
  // id on the same bus as a remote of the first.
  options.application_id = "com.quillbay.test.bridge" + std::to_string(getpid());
  options.args = {"quillbay-test"};
  options.setup = [](app::AppHandle&, std::function<Status()> register_updater) { return register_updater(); };
  options.commands.add("echo", command_registry::Mode::sync, [](command_registry::Call& call) -> command_registry::Reply {
    // With no value in the arguments, TRY returns the error from here, and the page's catch stores
    // it as badArgs.
    auto value = TRY(call.arg<int>("value"));
    return common::OrderedJson(value);
  });
  options.commands.add("report", command_registry::Mode::sync, [](command_registry::Call& call) -> command_registry::Reply {
    auto results = TRY(call.arg<Json>("results"));
    {
      std::lock_guard lock(g_mutex);
      g_report = results;
    }
    // Quitting from an idle callback lets this handler return its reply first, instead of ending
    // the loop from inside the command.
    g_idle_add([](gpointer) -> gboolean {
      g_application_quit(g_application_get_default());
      return G_SOURCE_REMOVE;
    }, nullptr);
    return command_registry::reply_null();
  });
  // A page that never reports must not hang the test.
  g_timeout_add_seconds(60, [](gpointer) -> gboolean {
    g_application_quit(g_application_get_default());
    return G_SOURCE_REMOVE;
  }, nullptr);

  // Blocks until one of the two quit callbacks ends the loop, so the report is complete, or was
  // never made, when the checks start.
  EXPECT_EQ(shell::run_shell(std::move(options)), 0);
  std::lock_guard lock(g_mutex);
  // g_report starts as JSON null, so a timed-out run stops here before the lookups below.
  ASSERT_TRUE(g_report.is_object()) << "the page did not report";
  EXPECT_EQ(g_report["event"], "http://127.0.0.1:34117/kinde/callback?code=abc&state=xyz#frag");
  EXPECT_EQ(g_report["pageUrl"], "quillbay-app://localhost/index.html");
  EXPECT_TRUE(g_report["setTitle"].get<std::string>().starts_with("window.set_title not allowed")) << g_report;
  EXPECT_EQ(g_report["bash"], "program not allowed on the configured shell scope: bash");
  EXPECT_EQ(g_report["title"], "Quillbay");
  EXPECT_EQ(g_report["version"], "0.3.4");
  EXPECT_EQ(g_report["missing"], "Command no_such_command not found");
  EXPECT_EQ(g_report["echo"], 42);
  EXPECT_EQ(g_report["badArgs"], "invalid args `value` for command `echo`: command echo missing required key value");
  unsetenv("QUILLBAY_LOG_DIR");
}

}  // namespace
