#include "shell/shell.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <glib-unix.h>

#include <csignal>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "app/async_runtime.h"
#include "compose/restart.h"
#include "compose/setup.h"
#include "compose/shutdown.h"
#include "ipc/request_reader.h"
#include "compose/command_table.h"
#include "log/logging.h"
#include "common/owned_threads.h"
#include "platform/termination_signals.h"
#include "shell/asset_scope.h"
#include "shell/bridge_script.h"
#include "shell/menu_gtk.h"
#include "shell/navigation_guard.h"
#include "shell/permissions.h"
#include "shell/program_start.h"
#include "shell/shell_state.h"

namespace shell {

using common::Json;

namespace {

// ---- Main-thread posting -----------------------------------------------------------------------

struct MainCall {
  std::function<void()> fn;
};

gboolean run_main_call(gpointer data) {
  std::unique_ptr<MainCall> call(static_cast<MainCall*>(data));
  call->fn();
  return G_SOURCE_REMOVE;
}

// Whether the main loop still takes work. Once it has ended nothing more is posted to it, so a
// worker never waits for a main thread that will not come back.
struct MainThreadGate {
  std::mutex mutex;
  bool open = true;
};

MainThreadGate& main_thread_gate() {
  static MainThreadGate gate;
  return gate;
}

// Runs fn on the main thread; false (fn dropped) once the main loop has ended.
bool post_to_main(std::function<void()> fn) {
  auto& gate = main_thread_gate();
  std::lock_guard lock(gate.mutex);
  if (!gate.open) return false;
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_main_call, new MainCall{std::move(fn)}, nullptr);
  return true;
}

// Opens the gate for a new main loop (a process may run the shell more than once, as tests do).
void open_main_thread() {
  auto& gate = main_thread_gate();
  std::lock_guard lock(gate.mutex);
  gate.open = true;
}

// Main thread, once the loop has ended: refuses further posts and runs what was posted before, so
// every worker waiting in on_main_thread gets its answer.
void close_main_thread() {
  {
    auto& gate = main_thread_gate();
    std::lock_guard lock(gate.mutex);
    gate.open = false;
  }
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
}

// ---- The page's schemes --------------------------------------------------------------------------

void finish_with_bytes(WebKitURISchemeRequest* request, std::string bytes, const std::string& mime,
                       const std::string* csp) {
  auto* owned = new std::string(std::move(bytes));
  GBytes* gbytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                              [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(gbytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(gbytes)));
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The header set replaces the response's own, so it carries the media type as well.
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  if (csp) soup_message_headers_append(headers, "Content-Security-Policy", csp->c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // the response takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(gbytes);
}

void finish_with_error(WebKitURISchemeRequest* request, GIOErrorEnum code, const std::string& message) {
  GError* error = g_error_new_literal(G_IO_ERROR, code, message.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void serve_page_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<ShellState*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const shell_assets::PackedAsset* asset = shell_assets::lookup(shell->assets, path ? path : "");
  if (!asset) return finish_with_error(request, G_IO_ERROR_NOT_FOUND, "no such page file");
  auto bytes = shell_assets::unpack(*asset);
  if (!bytes) return finish_with_error(request, G_IO_ERROR_INVALID_DATA, bytes.error());
  finish_with_bytes(request, std::move(*bytes), std::string(asset->mime), &shell->csp);
}

void serve_scoped_file(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<ShellState*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto root = shell->app.dirs().data_dir / app_config::kAssetScopeFolder;
  auto file = shell_assets::resolve_in_scope(root, path ? path : "");
  if (!file) return finish_with_error(request, G_IO_ERROR_PERMISSION_DENIED, file.error());
  gchar* contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(file->c_str(), &contents, &length, nullptr))
    return finish_with_error(request, G_IO_ERROR_NOT_FOUND, "asset not found");
  std::string bytes(contents, length);
  g_free(contents);
  gchar* type = g_content_type_guess(file->c_str(), reinterpret_cast<const guchar*>(bytes.data()),
                                     std::min<gsize>(bytes.size(), 4096), nullptr);
  gchar* mime = type ? g_content_type_get_mime_type(type) : nullptr;
  std::string mime_text = mime ? mime : "application/octet-stream";
  g_free(mime);
  g_free(type);
  finish_with_bytes(request, std::move(bytes), mime_text, nullptr);
}

// ---- The bridge ------------------------------------------------------------------------------------

// One frame at 60 Hz: the page receives what the back end sent at most this often, in one batch.
constexpr guint kFrameMillis = 16;

std::string page_url(ShellState& shell) {
  const char* uri = shell.web_view ? webkit_web_view_get_uri(shell.web_view) : nullptr;
  return uri ? uri : "";
}

// Main thread: evaluates everything sent since the last frame as one script.
gboolean flush_outbox(gpointer data) {
  auto* shell = static_cast<ShellState*>(data);
  {
    std::lock_guard lock(shell->mutex);
    shell->flush_source = 0;
  }
  std::string script = shell->outbox.take_script();
  // Replies and events are the application's page's alone: a page from elsewhere gets none.
  if (!script.empty() && shell->web_view && shell_permissions::is_own_origin(page_url(*shell)))
    webkit_web_view_evaluate_javascript(shell->web_view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
  return G_SOURCE_REMOVE;
}

// Any thread, after a message made the outbox non-empty: the outbox goes out one frame later.
void schedule_flush(ShellState* shell) {
  std::lock_guard lock(shell->mutex);
  if (shell->intake == Intake::closed || shell->flush_source != 0) return;
  shell->flush_source = g_timeout_add(kFrameMillis, flush_outbox, shell);
}

void answer_page(ShellState* shell, const Json& id, const command_registry::Reply& reply) {
  if (shell->outbox.add_reply(id, reply)) schedule_flush(shell);
}

// Runs one call of the page (from the page's own origin) off the main thread. Plugin commands are
// checked against the grants first.
void dispatch_call(ShellState* shell, command_registry::Request request, const std::string& url) {
  static constexpr std::string_view kPluginPrefix = "plugin:";
  const Json id = request.id;
  if (!shell_permissions::is_own_origin(url))
    return answer_page(shell, id, fail("the page " + url + " may not call the application's commands"));
  std::string_view name = request.command;
  if (name.starts_with(kPluginPrefix)) {
    std::string_view rest = name.substr(kPluginPrefix.size());
    size_t bar = rest.find('|');
    if (bar == std::string_view::npos)
      return answer_page(shell, id, fail(command_registry::not_found_message(name)));
    if (auto granted = shell_permissions::check_grant(rest.substr(0, bar), rest.substr(bar + 1),
                                                      shell->config.window.label, url);
        !granted)
      return answer_page(shell, id, fail(granted.error()));
  }
  // Synchronous commands run on the blocking thread itself; asynchronous ones move on from there.
  shell->app.runtime().spawn_blocking([shell, request = std::move(request)]() mutable {
    const std::string command = request.command;
    const Json id = request.id;
    command_registry::Invocation invocation{
        command, std::move(request.payload),
        [shell, id](command_registry::Reply reply) { answer_page(shell, id, reply); }};
    if (!command_registry::dispatch(shell->commands, shell->app, std::move(invocation)))
      answer_page(shell, id, fail(command_registry::not_found_message(command)));
  });
}

// Main thread: a call goes out at once, waits for the set-up to finish, or is dropped at shutdown.
void take_call(ShellState* shell, command_registry::Request request, std::string url) {
  std::unique_lock lock(shell->mutex);
  switch (shell->intake) {
    case Intake::closed:
      return;
    case Intake::held:
      shell->held_calls.push_back([shell, request = std::move(request), url = std::move(url)]() mutable {
        dispatch_call(shell, std::move(request), url);
      });
      return;
    case Intake::open:
      lock.unlock();
      dispatch_call(shell, std::move(request), url);
  }
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* shell = static_cast<ShellState*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  // The raw text is read so that duplicate argument keys are seen exactly as sent, as the
  // harness sees them.
  auto request = command_registry::read_request(text);
  g_free(text);
  if (!request) {
    if (!request.error().id.is_null()) answer_page(shell, request.error().id, fail(request.error().message));
    return;
  }
  take_call(shell, std::move(*request), page_url(*shell));
}

void install_event_sinks(ShellState* shell) {
  shell->app.set_event_sink([shell](std::string_view event, const Json& payload) {
    if (shell->outbox.add_event(event, payload)) schedule_flush(shell);
  });
  // A channel's messages reach the page as events named after the channel. Once the page is going
  // away they can no longer be delivered, and their senders are told so.
  shell->app.set_channel_sink([shell](uint32_t channel, std::string_view message_json) {
    {
      std::lock_guard lock(shell->mutex);
      if (shell->intake == Intake::closed) return false;
    }
    if (shell->outbox.add_event_json("__CHANNEL__:" + std::to_string(channel), message_json)) schedule_flush(shell);
    return true;
  });
}

// ---- Navigation ----------------------------------------------------------------------------------

// Main thread: the navigation's address goes to the system's opener (a browser, a mail program).
void open_externally(ShellState& shell, const std::string& uri) {
  if (shell.open_externally) return shell.open_externally(uri);
  if (Status opened = shell_programs::open_in_default_program(uri); !opened)
    logging::backend_log("[Shell] event=open_external.failed url=" + shell_navigation::redact_query_and_fragment(uri) +
                         " err=" + opened.error());
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* shell = static_cast<ShellState*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  std::string uri = webkit_uri_request_get_uri(request);
  if (!shell_navigation::allow_navigation(uri, shell->app)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  shell_navigation::NavigationRequest asked;
  asked.new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  asked.link_click = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  asked.user_gesture = webkit_navigation_action_is_user_gesture(action);
  const guint modifiers = webkit_navigation_action_get_modifiers(action);
  asked.meta_or_alt = (modifiers & (GDK_META_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK)) != 0;
  switch (shell_navigation::decide_navigation(uri, asked)) {
    case shell_navigation::NavigationDecision::load:
      if (!asked.new_window) return FALSE;
      webkit_policy_decision_ignore(decision);  // the application has one window
      return TRUE;
    case shell_navigation::NavigationDecision::open_externally:
      open_externally(*shell, uri);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case shell_navigation::NavigationDecision::refuse:
      logging::backend_log("[Shell] event=navigation.refused url=" + shell_navigation::redact_query_and_fragment(uri));
      webkit_policy_decision_ignore(decision);
      return TRUE;
  }
  return FALSE;
}

// ---- Window and application -------------------------------------------------------------------------

WebKitWebView* create_web_view(ShellState* shell) {
  // The web view keeps its storage and caches under the application's own folders.
  const auto data_dir = shell->app.dirs().data_dir / "webview";
  const auto cache_dir = shell->app.dirs().cache_dir / "webview";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (auto scheme : {app_config::kPageScheme, app_config::kAssetScheme}) {
    std::string s(scheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, s.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, s.c_str());
  }
  webkit_web_context_register_uri_scheme(context, std::string(app_config::kPageScheme).c_str(), serve_page_asset,
                                         shell, nullptr);
  webkit_web_context_register_uri_scheme(context, std::string(app_config::kAssetScheme).c_str(), serve_scoped_file,
                                         shell, nullptr);

  // The bridge: only the application's own page gets its scripts, in its top frame, and the message
  // handler lives in a script world of its own that no page script and no framed document reaches
  // (bridge_script.h).
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string own_pages = std::string(app_config::kPageOrigin) + "/*";
  const gchar* allow_list[] = {own_pages.c_str(), nullptr};
  WebKitUserScript* post_script =
      webkit_user_script_new_for_world(kBridgePostScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, post_script);
  webkit_user_script_unref(post_script);
  WebKitUserScript* script =
      webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  g_signal_connect(content, "script-message-received::quillbay", G_CALLBACK(on_script_message), shell);
  webkit_user_content_manager_register_script_message_handler_in_world(content, "quillbay", kBridgeWorld);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, nullptr));
  g_object_unref(context);
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, shell->config.window.devtools);
  // No page reads the clipboard by script: the page writes it through the clipboard plugin command.
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), shell);
  return view;
}

void create_main_window(ShellState* shell) {
  const auto& w = shell->config.window;
  GtkWidget* window = gtk_application_window_new(shell->application);
  gtk_window_set_title(GTK_WINDOW(window), w.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), w.width, w.height);
  gtk_window_set_role(GTK_WINDOW(window), w.label.c_str());
  if (w.maximized) gtk_window_maximize(GTK_WINDOW(window));

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  shell->web_view = create_web_view(shell);
  shell->window = GTK_WINDOW(window);
  GtkWidget* menu_bar = shell_menu::build_menu_bar(shell->config, GTK_WINDOW(window), shell->web_view,
                                                   G_APPLICATION(shell->application));
  gtk_box_pack_start(GTK_BOX(box), menu_bar, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(shell->web_view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* s = static_cast<ShellState*>(data);
                     s->web_view = nullptr;
                     s->window = nullptr;
                   }),
                   shell);
  gtk_widget_show_all(window);
  std::string url = std::string(app_config::kPageOrigin) + "/" + w.page;
  webkit_web_view_load_uri(shell->web_view, url.c_str());
}

// Main thread: the set-up's outcome. A failure ends the application with its message; success
// opens the intake and runs the calls the page made meanwhile, in order.
void finish_setup(ShellState* shell, const Status& status) {
  if (!status) {
    std::fprintf(stderr, "Failed to setup app: %s\n", status.error().c_str());
    quit_application(*shell, 1);
    return;
  }
  std::vector<std::function<void()>> held;
  {
    std::lock_guard lock(shell->mutex);
    if (shell->intake != Intake::held) return;
    shell->intake = Intake::open;
    held.swap(shell->held_calls);
  }
  for (auto& call : held) call();
}

// The event sinks towards the page, then the set-up sequence on a blocking thread while the window
// shows; it registers the updater (its settings, with QUILLBAY_UPDATER_PUBKEY applied) first. The
// outcome is posted back to the main thread.
void start_setup(ShellState* shell) {
  install_event_sinks(shell);
  auto register_updater = [shell]() -> Status {
    auto settings =
        updater::settings_from_config(shell->config.plugins, shell->config.version_text, shell->app.dirs().cache_dir);
    std::lock_guard lock(shell->mutex);
    shell->updater_settings = std::move(settings);
    return {};
  };
  // A thread of its own that the shutdown waits for (ending the children it waits on in passes), so
  // a quit during the start's repairs never leaves one of their gits running.
  common::owned_threads::start([shell, register_updater] {
    Status status = shell->setup ? shell->setup(shell->app, register_updater) : register_updater();
    (void)post_to_main([shell, status] { finish_setup(shell, status); });
  });
}

void record_links(ShellState* shell, const std::vector<std::string>& links) {
  if (links.empty()) return;
  {
    std::lock_guard lock(shell->mutex);
    shell->current_links = links;
  }
  shell->app.emit("deep-link://new-url", Json(links));
}

// Creates the window on the first activation; a later one (a second start) brings it forward.
void activate_or_present(ShellState* shell) {
  if (shell->window) return present_main_window(*shell);
  create_main_window(shell);
  start_setup(shell);
}

void on_activate(GApplication*, gpointer data) { activate_or_present(static_cast<ShellState*>(data)); }

// A termination request (noted by termination_signals, whose pipe the main loop polls) quits as the
// Quit item does, and in place of a restart the page asked for, before it or after it (one already
// on its way to the main thread): the process then exits 128 + signal, as the harness does. The
// request is remembered where the restart is decided (restart_unless_signalled), so no new image
// follows it.
gboolean on_termination_signal(gint, GIOCondition, gpointer data) {
  auto* shell = static_cast<ShellState*>(data);
  if (const auto signal = termination_signals::take()) quit_application(*shell, 128 + *signal);
  return G_SOURCE_CONTINUE;
}

void on_open(GApplication*, GFile** files, gint count, const gchar*, gpointer data) {
  auto* shell = static_cast<ShellState*>(data);
  std::vector<std::string> links;
  for (gint i = 0; i < count; ++i) {
    gchar* uri = g_file_get_uri(files[i]);
    std::string text = uri ? uri : "";
    g_free(uri);
    if (text.starts_with(std::string(app_config::kLinkScheme) + ":")) links.push_back(text);
  }
  activate_or_present(shell);
  record_links(shell, links);
}

}  // namespace

Result<Json> on_main_thread(std::function<Result<Json>()> fn) {
  auto done = std::make_shared<std::promise<Result<Json>>>();
  auto future = done->get_future();
  bool posted = post_to_main([fn = std::move(fn), done] {
    try {
      done->set_value(fn());
    } catch (const std::exception& e) {
      done->set_value(fail(e.what()));
    }
  });
  if (!posted) return fail(std::string(command_registry::kShuttingDown));
  return future.get();
}

void present_main_window(ShellState& shell) {
  if (!shell.window) return;
  gtk_window_deiconify(shell.window);
  gtk_widget_show(GTK_WIDGET(shell.window));
  gtk_window_present(shell.window);
}

void quit_application(ShellState& shell, int code) {
  shell.exit_code = code;
  if (shell.window) gtk_widget_destroy(GTK_WIDGET(shell.window));
  g_application_quit(G_APPLICATION(shell.application));
}

int run_shell(ShellOptions options) {
  app::AppOptions app_options;
  app_options.dirs = options.dirs;
  auto state = std::make_unique<ShellState>(app::AppHandle(std::move(app_options)));
  app_setup::manage_application_state(state->app);
  state->config = std::move(options.config);
  state->assets = options.assets;
  state->commands = std::move(options.commands);
  state->args = options.args;
  state->setup = std::move(options.setup);
  state->open_externally = std::move(options.open_externally);
  ShellState* shell = state.get();
  shell->csp = app_config::csp_header(shell->assets.script_digests);
  register_plugin_commands(shell->commands, *shell);
  if (Status table = shell->commands.registration_status(); !table) {
    std::fprintf(stderr, "Failed to setup app: %s\n", table.error().c_str());
    return 1;
  }

  // The graphics driver's shader cache belongs under the application's cache folder too (the web
  // view's own data and caches are placed by create_web_view).
  ::setenv("MESA_SHADER_CACHE_DIR", (shell->app.dirs().cache_dir / "mesa_shader_cache").c_str(), /*overwrite=*/0);

  // One watch of the termination signals for the shell's whole life: the main loop polls it while it
  // runs, and a request that comes after the loop (during the shutdown) is taken once the shutdown
  // is done. No handler is ever swapped, so none can come between.
  if (!termination_signals::watch()) {
    std::perror("Failed to setup app: cannot watch termination signals");
    return 1;
  }
  open_main_thread();
  shell->application = gtk_application_new(options.application_id.c_str(), G_APPLICATION_HANDLES_OPEN);
  g_signal_connect(shell->application, "activate", G_CALLBACK(on_activate), shell);
  g_signal_connect(shell->application, "open", G_CALLBACK(on_open), shell);
  const guint signal_source = g_unix_fd_add(termination_signals::fd(), G_IO_IN, on_termination_signal, shell);

  // Only links reach GApplication; every other argument is ignored here, as is a second start's.
  std::vector<char*> argv;
  std::string program = options.args.empty() ? "quillbay" : options.args[0];
  argv.push_back(program.data());
  std::vector<std::string> links;
  for (size_t i = 1; i < options.args.size(); ++i)
    if (options.args[i].starts_with(std::string(app_config::kLinkScheme) + ":")) links.push_back(options.args[i]);
  for (auto& l : links) argv.push_back(l.data());
  argv.push_back(nullptr);

  int status = g_application_run(G_APPLICATION(shell->application), static_cast<int>(argv.size() - 1), argv.data());
  int code = status != 0 ? status : shell->exit_code;

  // Orderly shutdown: the page's calls stop (those still waiting for the set-up are dropped),
  // nothing more goes to the page or the main thread, and the shutdown sequence runs off the main
  // thread: services, child process groups, the runtime's threads, the store.
  // The main loop no longer takes termination requests: one that comes during the shutdown stays
  // noted and is honoured once the shutdown is done.
  g_source_remove(signal_source);
  {
    std::lock_guard lock(shell->mutex);
    shell->intake = Intake::closed;
    shell->held_calls.clear();
    if (shell->flush_source != 0) g_source_remove(shell->flush_source);
    shell->flush_source = 0;
  }
  shell->app.set_event_sink(nullptr);
  close_main_thread();
  {
    // A restart whose shutdown runs past the bound still starts the new image. Every background
    // thread (the set-up's among them) has ended before the shell's state goes; the bound ends the
    // process, freeing nothing, should one never end.
    std::optional<app_setup::ShutdownDeadline> deadline;
    if (shell->restart_requested) deadline.emplace(app_setup::shutdown_bound(), shell->args);
    else deadline.emplace(app_setup::shutdown_bound(), code);
    std::thread([shell] {
      app_setup::run_shutdown(shell->app);
      app_setup::join_background_threads();
    }).join();
  }
  g_object_unref(shell->application);
  shell->application = nullptr;
  // Only now, after the whole shutdown: the new image finds the data folder as a quit leaves it.
  // The session-bus name goes with this image's connection, which the exec closes. A termination
  // request at any time before (during a restart's shutdown too) ends the process: no new image.
  if (shell->restart_requested) return app_setup::restart_unless_signalled(shell->args);
  if (const auto late = termination_signals::take()) return 128 + *late;
  return code;
}

int run_desktop(int argc, char** argv) {
  auto assets = shell_assets::embedded_assets();
  auto config = app_config::run_on_large_stack([] { return app_config::build_config(); });
  if (!config) {
    std::fprintf(stderr, "generated application context panicked during creation\n");
    return 101;
  }
  auto dirs = platform::default_app_dirs();
  if (!dirs) {
    std::fprintf(stderr, "Failed to setup app: %s\n", dirs.error().c_str());
    return 1;
  }
  ShellOptions options;
  options.config = std::move(*config);
  options.assets = assets;
  auto commands = app_setup::build_command_table();
  if (!commands) {
    std::fprintf(stderr, "Failed to setup app: %s\n", commands.error().c_str());
    return 1;
  }
  std::vector<command_registry::Event> events = commands->events();
  options.commands = std::move(*commands);
  options.dirs = std::move(*dirs);
  options.setup = [events](app::AppHandle& app, std::function<Status()> register_updater) {
    app_setup::SetupOptions setup;
    setup.shell_name = "GTK";
    setup.register_updater = std::move(register_updater);
    setup.events = events;
    return app_setup::run_setup(app, setup);
  };
  options.args.assign(argv, argv + argc);
  return run_shell(std::move(options));
}

}  // namespace shell
