/*
 * Runs the GTK application: one window with a WebKit view whose page comes from packed assets and
 * whose script messages become commands. run_desktop gathers the configuration, and run_shell
 * enters the main loop with one ShellState, which the callbacks share as a raw pointer. An
 * accepted call goes from on_script_message through dispatch_call to a worker; its reply returns
 * through answer_page, which posts to the main thread because the web view must be used there.
 */
#include "platform/gtk/shell.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <memory>

#include "log/logging.h"
#include "app/setup/setup.h"
#include "ipc/table/command_table.h"
#include "platform/gtk/asset_scope.h"
#include "platform/gtk/bridge_script.h"
#include "platform/gtk/menu_gtk.h"
#include "platform/gtk/navigation_guard.h"
#include "platform/gtk/permissions.h"
#include "platform/gtk/shell_state.h"

namespace shell {

using common::Json;

namespace {

// ---- Main-thread posting -----------------------------------------------------------------------

struct MainCall {
  std::function<void()> fn;
};

// Takes ownership of the MainCall that post_to_main allocated and frees it after the call.
// G_SOURCE_REMOVE is essential: otherwise GLib would call again with the freed data.
gboolean run_main_call(gpointer data) {
  std::unique_ptr<MainCall> call(static_cast<MainCall*>(data));
  call->fn();
  return G_SOURCE_REMOVE;
}

// Queues fn for the main loop, or runs it at once when the calling thread already owns the main
// context. A caller must therefore not count on fn running later.
void post_to_main(std::function<void()> fn) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_main_call, new MainCall{std::move(fn)}, nullptr);
}

// ---- The page's schemes --------------------------------------------------------------------------

void finish_with_bytes(WebKitURISchemeRequest* request, std::string bytes, const std::string& mime,
                       const std::string* csp) {
  // The bytes move to the heap before their address is taken, because GBytes keeps the pointer
  // after this function returns. The free callback deletes the string with the last reference.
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
  // Only the local references are dropped: the response holds the stream, and the stream holds the
  // bytes.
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

// Serves a file from the asset folder inside the data folder. resolve_in_scope must accept the
// path before anything is read; a refusal ends as permission denied, a failed read as not found.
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
  // The guess uses the name and at most the first 4096 bytes. With no type or no mime,
  // application/octet-stream is sent.
  gchar* type = g_content_type_guess(file->c_str(), reinterpret_cast<const guchar*>(bytes.data()),
                                     std::min<gsize>(bytes.size(), 4096), nullptr);
  gchar* mime = type ? g_content_type_get_mime_type(type) : nullptr;
  std::string mime_text = mime ? mime : "application/octet-stream";
  g_free(mime);
  g_free(type);
  finish_with_bytes(request, std::move(bytes), mime_text, nullptr);
}

// ---- The bridge ------------------------------------------------------------------------------------

std::string page_url(ShellState& shell) {
  // The view is null before the window exists and after it is destroyed, and a view that has
  // loaded nothing has no address.
  const char* uri = shell.web_view ? webkit_web_view_get_uri(shell.web_view) : nullptr;
  return uri ? uri : "";
}

// Sends the outcome of one call to the page. Dumping the error as JSON makes it a quoted, escaped
// script literal: call 7 failing with x runs reply(7,false,"x"). The leading test skips a page
// without the bridge.
void answer_page(ShellState* shell, Json id, command_registry::Reply reply) {
  std::string script = "window.__QUILLBAY_IPC__&&window.__QUILLBAY_IPC__.reply(" + id.dump() + "," +
                       (reply ? "true," + common::to_compact(*reply) : "false," + Json(reply.error()).dump()) + ");";
  post_to_main([shell, script = std::move(script)] {
    // Tested here, not before posting, because the window may be destroyed in between.
    if (!shell->web_view) return;
    webkit_web_view_evaluate_javascript(shell->web_view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
  });
}

// Takes one call from the page to its command. The origin test comes first and covers both kinds
// of command; plugin commands also need a grant, checked before any work is queued. Each refusal
// is answered with an error.
void dispatch_call(ShellState* shell, Json id, std::string cmd, Json args, std::string url) {
  static constexpr std::string_view kPluginPrefix = "plugin:";
  if (!shell_permissions::is_own_origin(url))
    return answer_page(shell, id, fail("the page " + url + " may not call the application's commands"));
  if (std::string_view(cmd).starts_with(kPluginPrefix)) {
    std::string_view rest = std::string_view(cmd).substr(kPluginPrefix.size());
    // For plugin:opener|open, rest is opener|open and bar is 6, which gives the plugin opener and
    // the command open.
    size_t bar = rest.find('|');
    if (bar == std::string_view::npos) return answer_page(shell, id, fail("Command " + cmd + " not found"));
    std::string plugin(rest.substr(0, bar)), command(rest.substr(bar + 1));
    if (auto granted = shell_permissions::check_grant(plugin, command, shell->config.window.label, url); !granted)
      return answer_page(shell, id, fail(granted.error()));
    shell->app.runtime().spawn_blocking([shell, id, plugin, command, args = std::move(args)] {
      command_registry::Reply reply = fail("plugin command failed");
      try {
        reply = run_plugin_command(*shell, plugin, command, args);
      } catch (const std::exception& e) {
        reply = fail("plugin:" + plugin + "|" + command + " failed: " + e.what());
      }
      answer_page(shell, id, std::move(reply));
    });
    return;
  }
  // The application's own commands run off the main thread; asynchronous ones move on to the
  // shared runtime from there.
  shell->app.runtime().spawn_blocking([shell, id, cmd = std::move(cmd), args = std::move(args)]() mutable {
    // cmd is not moved, since the not-found answer below still needs it. The callback has its own
    // copy of id, so an asynchronous command can answer after this worker function returns.
    command_registry::Invocation invocation{
        cmd, command_registry::Payload::from_json(std::move(args)),
        [shell, id](command_registry::Reply reply) { answer_page(shell, id, std::move(reply)); }};
    if (!command_registry::dispatch(shell->commands, shell->app, std::move(invocation)))
      answer_page(shell, id, fail(command_registry::not_found_message(cmd)));
  });
}

// Receives what the page posts. Anything but a string holding a JSON object with an id and a
// string cmd is dropped without an answer; missing args become an empty object. The page address
// is read here because the view belongs to the main thread.
void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* shell = static_cast<ShellState*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  // The raw text is parsed so that duplicate argument keys are seen exactly as sent.
  auto message = common::parse_json(text);
  std::string raw(text);
  g_free(text);
  if (!message || !message->is_object() || !message->contains("id") || !(*message)["cmd"].is_string()) return;
  Json args = message->contains("args") ? (*message)["args"] : Json::object();
  dispatch_call(shell, (*message)["id"], (*message)["cmd"].get<std::string>(), std::move(args), page_url(*shell));
}

// Connects application events to the page. The event sink builds the script on the emitting thread
// and leaves the view to the main thread. Channel messages go out as ordinary events: channel 3
// becomes __CHANNEL__:3.
void install_event_sinks(ShellState* shell) {
  shell->app.set_event_sink([shell](std::string_view event, const Json& payload) {
    std::string script = "window.__QUILLBAY_IPC__&&window.__QUILLBAY_IPC__.event(" + Json(std::string(event)).dump() +
                         "," + common::to_compact(payload) + ");";
    post_to_main([shell, script = std::move(script)] {
      if (!shell->web_view) return;
      webkit_web_view_evaluate_javascript(shell->web_view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                          nullptr);
    });
  });
  shell->app.set_channel_sink([shell](uint32_t channel, const Json& message) {
    shell->app.emit("__CHANNEL__:" + std::to_string(channel), message);
  });
}

// ---- Navigation ----------------------------------------------------------------------------------

bool opens_externally(WebKitNavigationAction* action, WebKitPolicyDecisionType type) {
  guint modifiers = webkit_navigation_action_get_modifiers(action);
  // Alt, Meta or Super rules out external opening even with Ctrl held: Ctrl+click gives true,
  // Ctrl+Alt+click false. Beyond that only link clicks qualify, and a plain one only when the link
  // asks for a new window.
  if (modifiers & (GDK_META_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK)) return false;
  if (webkit_navigation_action_get_navigation_type(action) != WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) return false;
  bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                    (modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK));
  return new_window;
}

// Returning TRUE tells WebKit that the decision was made here; FALSE leaves it to the default. The
// callback test comes first, so that a sign-in callback is neither loaded nor launched in another
// program.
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
  if (opens_externally(action, type) && shell_permissions::check_opener_url(uri)) {
    g_app_info_launch_default_for_uri(uri.c_str(), nullptr, nullptr);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);  // the application has one window
    return TRUE;
  }
  return FALSE;
}

// ---- Window and application -------------------------------------------------------------------------

WebKitWebView* create_web_view(ShellState* shell) {
  WebKitWebContext* context = webkit_web_context_new();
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

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Document start puts the bridge ahead of the page's own scripts; the top-frame setting keeps it
  // out of embedded frames.
  WebKitUserScript* script =
      webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  // The signal's detail must equal the handler name registered next. Connecting first means that
  // no message arrives without a receiver.
  g_signal_connect(content, "script-message-received::quillbay", G_CALLBACK(on_script_message), shell);
  webkit_user_content_manager_register_script_message_handler(content, "quillbay");

  // Both properties can be set only at construction, hence g_object_new. The view holds its own
  // references, so the local ones are dropped.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, nullptr));
  g_object_unref(context);
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, shell->config.window.devtools);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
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
  // Must be set before the menu bar is built, which takes the view as an argument.
  shell->web_view = create_web_view(shell);
  shell->window = GTK_WINDOW(window);
  GtkWidget* menu_bar = shell_menu::build_menu_bar(shell->config, GTK_WINDOW(window), shell->web_view,
                                                   G_APPLICATION(shell->application));
  gtk_box_pack_start(GTK_BOX(box), menu_bar, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(shell->web_view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  // Posted scripts, page_url and present_main_window test these pointers, so they are cleared when
  // the window goes; otherwise destroyed widgets would be used.
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* s = static_cast<ShellState*>(data);
                     s->web_view = nullptr;
                     s->window = nullptr;
                   }),
                   shell);
  gtk_widget_show_all(window);
  std::string url = std::string(app_config::kPageOrigin) + "/" + w.page;
  // This only starts the load. The page is served from the main loop, after activate_or_present
  // has gone on to install the event sinks.
  webkit_web_view_load_uri(shell->web_view, url.c_str());
}

// The set-up hook: the event sinks towards the page, then the set-up sequence, which registers the
// updater (its settings, with QUILLBAY_UPDATER_PUBKEY applied) first. An error ends the application.
void run_setup_hook(ShellState* shell) {
  // Installed before the set-up sequence, so that events it emits find a sink.
  install_event_sinks(shell);
  auto register_updater = [shell]() -> Status {
    auto settings =
        updater::settings_from_config(shell->config.plugins, shell->config.version_text, shell->app.dirs().cache_dir);
    std::lock_guard lock(shell->mutex);
    shell->updater_settings = std::move(settings);
    return {};
  };
  Status status = shell->setup ? shell->setup(shell->app, register_updater) : register_updater();
  if (!status) {
    std::fprintf(stderr, "Failed to setup app: %s\n", status.error().c_str());
    quit_application(*shell, 1);
  }
}

// Keeps the latest links and tells the page; an empty list leaves the earlier ones in place. The
// lock ends before the emit, so the sink does not run with the mutex held.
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
  run_setup_hook(shell);
}

void on_activate(GApplication*, gpointer data) { activate_or_present(static_cast<ShellState*>(data)); }

// GApplication emits open instead of activate when there are links, so the window must be made
// here too. That comes before record_links, because the set-up hook installs the sink its event
// needs. The colon keeps a longer scheme name with the same start from matching.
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

// Runs fn on the main thread and blocks until its result is there. On the thread that owns the
// main context fn runs at once, so the wait does not deadlock; from a worker, the main loop must
// be running. A std::exception becomes a failure.
Result<Json> on_main_thread(std::function<Result<Json>()> fn) {
  // Shared, because std::function needs a copyable callable and a promise can only be moved.
  auto done = std::make_shared<std::promise<Result<Json>>>();
  auto future = done->get_future();
  post_to_main([fn = std::move(fn), done] {
    try {
      done->set_value(fn());
    } catch (const std::exception& e) {
      done->set_value(fail(e.what()));
    }
  });
  return future.get();
}

void present_main_window(ShellState& shell) {
  if (!shell.window) return;
  gtk_window_deiconify(shell.window);
  gtk_widget_show(GTK_WIDGET(shell.window));
  gtk_window_present(shell.window);
}

// Must run on the main thread. The code is stored for run_shell to return after the loop, and
// destroying the window clears the shell's pointers through the destroy handler.
void quit_application(ShellState& shell, int code) {
  shell.exit_code = code;
  if (shell.window) gtk_widget_destroy(GTK_WIDGET(shell.window));
  g_application_quit(G_APPLICATION(shell.application));
}

int run_shell(ShellOptions options) {
  app::AppOptions app_options;
  app_options.dirs = options.dirs;
  // On the heap, because signals, sinks and workers keep the raw pointer, some beyond this
  // function's return.
  auto state = std::make_unique<ShellState>(app::AppHandle(std::move(app_options)));
  state->config = std::move(options.config);
  state->assets = options.assets;
  state->commands = std::move(options.commands);
  state->args = options.args;
  state->setup = std::move(options.setup);
  ShellState* shell = state.get();
  shell->csp = app_config::csp_header(shell->assets.script_digests);

  // HANDLES_OPEN sends links to on_open; without links on_activate runs. A second start with the
  // same application id passes its activation or links to the running process.
  shell->application = gtk_application_new(options.application_id.c_str(), G_APPLICATION_HANDLES_OPEN);
  g_signal_connect(shell->application, "activate", G_CALLBACK(on_activate), shell);
  g_signal_connect(shell->application, "open", G_CALLBACK(on_open), shell);

  // Only links reach GApplication; every other argument is ignored here, as is a second start's.
  std::vector<char*> argv;
  std::string program = options.args.empty() ? "quillbay" : options.args[0];
  argv.push_back(program.data());
  std::vector<std::string> links;
  for (size_t i = 1; i < options.args.size(); ++i)
    if (options.args[i].starts_with(std::string(app_config::kLinkScheme) + ":")) links.push_back(options.args[i]);
  // links is complete before data() is taken, since a push_back could move the strings. argv
  // points into program and links, which both outlive the run.
  for (auto& l : links) argv.push_back(l.data());
  argv.push_back(nullptr);

  // The closing null is not counted: a program name and one link make three entries and a count of
  // 2.
  int status = g_application_run(G_APPLICATION(shell->application), static_cast<int>(argv.size() - 1), argv.data());
  int code = status != 0 ? status : shell->exit_code;
  g_object_unref(shell->application);
  shell->application = nullptr;
  shell->app.set_event_sink(nullptr);
  // Quitting ends the process without stopping background work first; the state is left alive
  // for any worker still finishing.
  state.release();
  return code;
}

// Collects what run_shell needs and returns the exit code: 101 when the configuration cannot be
// built, 1 when the directories are unknown, otherwise the shell's own. Both failures come before
// the application object is made.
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
  options.commands = ipc::build_command_table();
  options.dirs = std::move(*dirs);
  options.setup = [](app::AppHandle& app, std::function<Status()> register_updater) {
    app_setup::SetupOptions setup;
    setup.shell_name = "GTK";
    setup.register_updater = std::move(register_updater);
    return app_setup::run_setup(app, setup);
  };
  options.args.assign(argv, argv + argc);
  return run_shell(std::move(options));
}

}  // namespace shell
