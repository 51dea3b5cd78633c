/*
 * Turns the fixed constants into one configuration record and hands out the tables of policy,
 * grants and patterns. build_config parses and cross-checks the constants in turn and returns the
 * first failure as an error. run_on_large_stack runs such a builder on a separate thread and takes
 * its result back through a job object on the caller's stack. The tables are immutable and live as
 * long as the program, so the views and references returned here need neither a copy nor a lock.
 */
#include "app/app_config.h"

#include <pthread.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace app_config {

namespace {

// A resource type without an entry falls back to default-src, as frames do here. base-uri,
// form-action and frame-ancestors have no such fallback: dropping one of them would lift its
// restriction altogether.
constexpr std::pair<std::string_view, std::string_view> kCsp[] = {
    {"base-uri", "'none'"},
    // The page reaches the back end through the web view's script-message bridge, not a fetch.
    {"connect-src", "https: wss:"},
    {"default-src", "'self' quillbay-app: quillbay-asset:"},
    {"font-src", "'self' data:"},
    {"form-action", "'none'"},
    {"frame-ancestors", "'none'"},
    {"img-src", "'self' quillbay-asset: blob: data: https:"},
    {"media-src", "'self' quillbay-asset: blob: data: https:"},
    {"object-src", "'none'"},
    {"script-src", "'self'"},
    {"style-src", "'unsafe-inline' 'self'"},
};

constexpr std::string_view kOpenerPatterns[] = {"mailto:*", "tel:*", "http://*", "https://*"};
constexpr std::string_view kExecutePrograms[] = {"open", "xdg-open", "explorer", "code", "cursor",
                                                 "zed",  "subl",     "atom",     "idea"};

// Accepts only decimal digits that fill the whole part and fit an unsigned. from_chars takes no
// sign or leading space and reports overflow through ec. "0" passes, while "02" is refused for its
// leading zero and "3-rc" because parsing stops before the end.
Result<unsigned> parse_part(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || (text.size() > 1 && text[0] == '0'))
    return fail("invalid version part `" + std::string(text) + "`");
  return value;
}

}  // namespace

Result<SemVer> parse_version(std::string_view text) {
  size_t a = text.find('.');
  // A missing first dot is carried over into b, so the single test below covers both "1" and
  // "1.2".
  size_t b = a == std::string_view::npos ? a : text.find('.', a + 1);
  if (b == std::string_view::npos) return fail("invalid version `" + std::string(text) + "`");
  SemVer v;
  v.major = TRY(parse_part(text.substr(0, a)));
  // For "1.22.3" a is 1 and b is 4, so this takes two characters from index 2, "22".
  v.minor = TRY(parse_part(text.substr(a + 1, b - a - 1)));
  v.patch = TRY(parse_part(text.substr(b + 1)));
  return v;
}

std::span<const std::pair<std::string_view, std::string_view>> csp_directives() { return kCsp; }

std::string csp_header(std::span<const std::string_view> script_digests) {
  std::string out;
  for (const auto& [directive, sources] : kCsp) {
    if (!out.empty()) out += "; ";
    out += directive;
    out += ' ';
    out += sources;
    // Digests are appended as they are, so the caller supplies them already in source form, with
    // their single quotes. With one digest D the directive reads "script-src 'self' D". Empty
    // entries are skipped and leave no stray space.
    if (directive == "script-src")
      for (auto d : script_digests)
        if (!d.empty()) (out += ' ') += d;
  }
  return out;
}

common::Json plugin_settings() {
  return common::Json{
      {"deep-link", {{"desktop", {{"schemes", {std::string(kLinkScheme)}}}}}},
      {"updater",
       {{"endpoints", {std::string(kUpdaterEndpoint)}},
        {"pubkey", std::string(kUpdaterPubkey)},
        {"windows", {{"installMode", "passive"}}}}},
  };
}

const std::vector<PluginGrant>& grants() {
  // Built on the first call; the language makes that initialisation safe when several threads
  // arrive together.
  static const std::vector<PluginGrant> table = {
      {"app", {"bundle_type", "identifier", "name", "version", "register_listener", "remove_listener",
               "supports_multiple_windows", "shell_version"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
      {"menu", {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
                "create_default", "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled",
                "set_enabled", "set_accelerator", "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp",
                "is_checked", "set_checked", "set_icon"}},
      {"path", {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
                "is_absolute"}},
      {"resources", {"close"}},
      {"tray", {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
                "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template",
                "set_show_menu_on_left_click"}},
      {"webview", {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
      {"window", {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size",
                  "outer_size", "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated",
                  "is_resizable", "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled",
                  "is_always_on_top", "title", "current_monitor", "primary_monitor", "monitor_from_point",
                  "available_monitors", "cursor_position", "theme", "activity_name", "scene_identifier",
                  "internal_toggle_maximize"}},
      {"clipboard-manager", {"write_text"}},
      {"deep-link", {"get_current"}},
      {"dialog", {"open", "save", "message"}},
      {"opener", {"open_url", "reveal_item_in_dir"}},
      {"process", {"exit", "restart"}},
      {"shell", {"execute", "open"}},
      {"updater", {"check", "download", "install", "download_and_install"}},
  };
  return table;
}

std::span<const std::string_view> opener_url_patterns() { return kOpenerPatterns; }
std::span<const std::string_view> execute_programs() { return kExecutePrograms; }

Result<AppConfig> build_config() {
  AppConfig config;
  config.product_name = std::string(kProductName);
  config.identifier = std::string(kIdentifier);
  config.version = TRY(parse_version(kVersion));
  config.version_text = std::string(kVersion);
  config.dev_url = std::string(kDevUrl);
  if (!config.dev_url.starts_with("http://") && !config.dev_url.starts_with("https://"))
    return fail("invalid development URL `" + config.dev_url + "`");
  // The grants hold for kGrantedWindow alone, so a window with another label would come up without
  // its plugin commands. Renaming the window means changing both texts.
  if (config.window.label != kGrantedWindow) return fail("invalid window pattern `" + config.window.label + "`");
  config.plugins = plugin_settings();
  return config;
}

namespace {

struct ThreadJob {
  const std::function<Result<AppConfig>()>* fn;
  // Starts as an error, so a job that never stored a result cannot be taken for a success.
  Result<AppConfig> result = fail("the generated application context thread did not finish");
};

void* run_job(void* arg) {
  auto* job = static_cast<ThreadJob*>(arg);
  // An exception leaving a thread's start function would terminate the process, so each one is
  // turned into an error result here.
  try {
    job->result = (*job->fn)();
  } catch (const std::exception& e) {
    job->result = fail(e.what());
  } catch (...) {
    job->result = fail("unknown failure");
  }
  return nullptr;
}

}  // namespace

Result<AppConfig> run_on_large_stack(const std::function<Result<AppConfig>()>& fn) {
  constexpr size_t kStack = 8 * 1024 * 1024;
  // The job and the fn it points to belong to the caller's frame. The join below keeps both alive
  // until the thread has finished with them.
  ThreadJob job{&fn};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kStack);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, run_job, &job);
  pthread_attr_destroy(&attr);
  // The pthread calls return their error code instead of setting errno, so rc is what strerror
  // needs. A failure to set the stack size skips the creation and ends here too.
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    std::abort();
  }
  // Linux limits a thread name to 15 characters; a longer one would be refused.
  pthread_setname_np(thread, "app-context");
  pthread_join(thread, nullptr);
  return std::move(job.result);
}

}  // namespace app_config
