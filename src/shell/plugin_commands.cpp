// The page's plugin commands on Linux: app, event, window, webview, clipboard, deep links, dialogs,
// opener, process, shell and updater, registered in the shell's one command table under
// "plugin:<plugin>|<command>" for every command the grants allow. Their arguments go through the
// same strict reader as every other command. Each runs on a worker thread once its grant was
// checked; whatever touches GTK is carried to the main thread.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "app/url_opener.h"
#include "shell/permissions.h"
#include "shell/program_start.h"
#include "shell/shell_state.h"
#include "shell/updater.h"

namespace shell {

using command_registry::Call;
using command_registry::Reply;
using common::Json;

namespace {

// Carries a helper's result into the form the command table expects; an error keeps its text.
Reply to_reply(Result<Json> r) {
  if (!r) return fail(r.error());
  return common::OrderedJson(*r);
}

// One filter of a file dialog: {"name": "...", "extensions": ["png", ...]}.
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

// Extensions are expected without a dot, because file_dialog puts "*." in front of each.
Result<FileFilter> read_json(const Json& value, json_read::Tag<FileFilter>) {
  auto fields = TRY(json_read::Fields::of(value, "struct FileFilter"));
  FileFilter filter;
  filter.name = TRY(fields.or_default<std::string>("name", ""));
  filter.extensions = TRY(fields.or_default<std::vector<std::string>>("extensions", {}));
  return filter;
}

// The "options" of the open and save dialogs; every field may be left out.
struct DialogOptions {
  // Counts only when opening: a save dialog ignores both this and multiple.
  bool directory = false;
  bool multiple = false;
  std::optional<std::string> title;
  std::optional<std::string> default_path;
  std::vector<FileFilter> filters;
};

Result<DialogOptions> read_json(const Json& value, json_read::Tag<DialogOptions>) {
  auto fields = TRY(json_read::Fields::of(value, "struct DialogOptions"));
  DialogOptions options;
  options.directory = TRY(fields.or_default<bool>("directory", false));
  options.multiple = TRY(fields.or_default<bool>("multiple", false));
  options.title = TRY(fields.optional<std::string>("title"));
  options.default_path = TRY(fields.optional<std::string>("defaultPath"));
  options.filters = TRY(fields.or_default<std::vector<FileFilter>>("filters", {}));
  return options;
}

// Hops to the main thread, where GTK may be used, and blocks the calling worker until the answer
// is there.
Result<Json> window_query(ShellState& shell, std::string_view command) {
  std::string cmd(command);
  return on_main_thread([&shell, cmd]() -> Result<Json> {
    GtkWindow* w = shell.window;
    // The window's destroy handler clears this pointer on the main thread too, so the window
    // cannot go away between this test and the uses below.
    if (!w) return fail("window not found");
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
    // An unrealized window has no GdkWindow yet; its state then reads as no flags, so the
    // fullscreen, minimized and on-top queries answer false.
    GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
    // GTK measures in logical pixels and the page is given physical ones: 800 x 600 at scale 2 is
    // reported as 1600 x 1200.
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
    auto size = [&](bool outer) {
      int width = 0, height = 0;
      // The outer size includes the window manager's frame, which only the GdkWindow knows;
      // without one the plain window size stands in.
      if (outer && gdk) {
        GdkRectangle r;
        gdk_window_get_frame_extents(gdk, &r);
        width = r.width, height = r.height;
      } else {
        gtk_window_get_size(w, &width, &height);
      }
      return Json{{"width", width * scale}, {"height", height * scale}};
    };
    auto position = [&] {
      int x = 0, y = 0;
      gtk_window_get_position(w, &x, &y);
      return Json{{"x", x * scale}, {"y", y * scale}};
    };
    if (cmd == "get_all_windows") return Json::array({shell.config.window.label});
    if (cmd == "title") return Json(gtk_window_get_title(w) ? gtk_window_get_title(w) : "");
    if (cmd == "scale_factor") return Json(static_cast<double>(scale));
    if (cmd == "inner_size" || cmd == "outer_size") return size(cmd == "outer_size");
    if (cmd == "inner_position" || cmd == "outer_position") return position();
    if (cmd == "is_fullscreen") return Json(bool(state & GDK_WINDOW_STATE_FULLSCREEN));
    if (cmd == "is_minimized") return Json(bool(state & GDK_WINDOW_STATE_ICONIFIED));
    if (cmd == "is_maximized") return Json(bool(gtk_window_is_maximized(w)));
    if (cmd == "is_focused") return Json(bool(gtk_window_has_toplevel_focus(w)));
    if (cmd == "is_decorated") return Json(bool(gtk_window_get_decorated(w)));
    // GTK has no separate switch for maximizing, so the resizable flag answers both questions.
    if (cmd == "is_resizable" || cmd == "is_maximizable") return Json(bool(gtk_window_get_resizable(w)));
    if (cmd == "is_minimizable" || cmd == "is_closable") return Json(true);
    if (cmd == "is_visible") return Json(bool(gtk_widget_get_visible(GTK_WIDGET(w))));
    if (cmd == "is_enabled") return Json(bool(gtk_widget_get_sensitive(GTK_WIDGET(w))));
    if (cmd == "is_always_on_top") return Json(bool(state & GDK_WINDOW_STATE_ABOVE));
    if (cmd == "theme") {
      gboolean dark = FALSE;
      g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
      return Json(dark ? "dark" : "light");
    }
    // The one command here that changes the window instead of describing it. The window manager
    // carries the change out later, so a query made straight afterwards may still see the old
    // state.
    if (cmd == "internal_toggle_maximize") {
      if (gtk_window_is_maximized(w)) gtk_window_unmaximize(w);
      else gtk_window_maximize(w);
      return Json(nullptr);
    }
    return fail("window." + cmd + " is not available on Linux");
  });
}

// Needs at least one element in argv, which every plan from plan_execute has. A program that ran
// and failed is still a success here, with its exit code in the result; only a failed start is an
// error.
Result<Json> run_program(const shell_permissions::ExecPlan& plan) {
  std::vector<char*> argv;
  // The pointers borrow the plan's strings, so the plan must outlive the spawn. GLib wants a
  // non-const array but does not write to it.
  for (auto& a : plan.argv) argv.push_back(const_cast<char*>(a.c_str()));
  // The spawn functions find the end of the arguments by this null.
  argv.push_back(nullptr);
  const char* cwd = plan.cwd.empty() ? nullptr : plan.cwd.c_str();
  GError* error = nullptr;
  // A terminal stays open as long as the user keeps it: it is started and left running.
  if (plan.argv[0] == "x-terminal-emulator") {
    if (!g_spawn_async(cwd, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, shell_programs::reset_signals_in_child,
                       nullptr, nullptr, &error)) {
      std::string msg = error->message;
      g_error_free(error);
      return fail(msg);
    }
    // Code 0 says only that the terminal was started; its own exit status is never seen.
    return Json{{"code", 0}, {"signal", nullptr}, {"stdout", ""}, {"stderr", ""}};
  }
  gchar* out = nullptr;
  gchar* err = nullptr;
  gint wait_status = 0;
  // Waits for the program to exit and gathers its whole output in memory, so it belongs on a
  // worker thread: on the main thread the window would freeze.
  if (!g_spawn_sync(cwd, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, shell_programs::reset_signals_in_child, nullptr,
                    &out, &err, &wait_status, &error)) {
    std::string msg = error->message;
    g_error_free(error);
    return fail(msg);
  }
  // Exactly one of code and signal is set for a finished program: exit status 3 gives code 3 and
  // signal null, while death by SIGTERM gives code null and signal 15.
  Json result{{"code", WIFEXITED(wait_status) ? Json(WEXITSTATUS(wait_status)) : Json(nullptr)},
              {"signal", WIFSIGNALED(wait_status) ? Json(WTERMSIG(wait_status)) : Json(nullptr)},
              {"stdout", out ? out : ""},
              {"stderr", err ? err : ""}};
  g_free(out);
  g_free(err);
  return result;
}

Result<Json> open_with_system(const std::string& uri) {
  return on_main_thread([uri]() -> Result<Json> {
    TRY(shell_programs::open_in_default_program(uri));
    return Json(nullptr);
  });
}

// The worker waits until the user closes the dialog, while the dialog's nested main loop keeps the
// window alive. The answer is null on cancel, an array of paths when several may be chosen, else
// one path.
Result<Json> file_dialog(ShellState& shell, bool save, const DialogOptions& options) {
  return on_main_thread([&shell, save, options]() -> Result<Json> {
    GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                       : (options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                            : GTK_FILE_CHOOSER_ACTION_OPEN);
    std::string title = options.title.value_or(save ? "Save" : "Open");
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(title.c_str(), shell.window, action, nullptr, nullptr);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
    // GTK allows multiple selection only for opening files or folders, so it is switched off for
    // saving.
    const bool multiple = options.multiple && !save;
    gtk_file_chooser_set_select_multiple(fc, multiple);
    gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    if (options.default_path) {
      std::filesystem::path path(*options.default_path);
      std::error_code ec;
      // An existing folder is where the dialog starts. Otherwise a save takes the last part as the
      // suggested name ("/tmp/a.txt" proposes "a.txt"), and an open preselects the file itself.
      if (std::filesystem::is_directory(path, ec)) gtk_file_chooser_set_current_folder(fc, path.c_str());
      else if (save) gtk_file_chooser_set_current_name(fc, path.filename().c_str());
      else gtk_file_chooser_set_filename(fc, path.c_str());
    }
    for (const auto& filter : options.filters) {
      GtkFileFilter* gf = gtk_file_filter_new();
      gtk_file_filter_set_name(gf, filter.name.c_str());
      // The extension "png" becomes the pattern "*.png".
      for (const auto& ext : filter.extensions) gtk_file_filter_add_pattern(gf, ("*." + ext).c_str());
      // The chooser takes over the new filter's floating reference, so the filter is not released
      // here.
      gtk_file_chooser_add_filter(fc, gf);
    }
    Json result = nullptr;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
      // Both the list and the names in it belong to the caller: each name is freed as it is added
      // to the array, the list itself after the loop.
      GSList* names = gtk_file_chooser_get_filenames(fc);
      Json paths = Json::array();
      for (GSList* n = names; n; n = n->next) {
        paths.push_back(static_cast<char*>(n->data));
        g_free(n->data);
      }
      g_slist_free(names);
      // With multiple selection a single chosen file still comes back as an array of one, so the
      // page sees one shape for each mode.
      result = multiple ? paths : (paths.empty() ? Json(nullptr) : paths[0]);
    }
    // A native chooser is a plain object and not a widget: no parent window destroys it, so the
    // reference from its creation must be dropped here.
    g_object_unref(chooser);
    return result;
  });
}

Result<Json> message_dialog(ShellState& shell, std::string text, std::string title, std::string kind) {
  return on_main_thread([&shell, text, title, kind]() -> Result<Json> {
    // An unknown kind falls back to the information style.
    GtkMessageType type = kind == "error" ? GTK_MESSAGE_ERROR : kind == "warning" ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO;
    // The text goes in through "%s", so a percent sign in the page's message is shown as it is and
    // not read as a format.
    GtkWidget* dialog = gtk_message_dialog_new(shell.window, GTK_DIALOG_MODAL, type, GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    // The answer is true however the dialog was closed.
    return Json(true);
  });
}

// Runs the steps check, download and install, which hand their results on through pending_update
// and staged_update in the shell's state. Each step copies what it needs under shell.mutex and
// releases the lock before the slow work, because the main thread and every reply to the page need
// that same mutex.
Result<Json> updater_command(ShellState& shell, std::string_view command) {
  std::optional<updater::Settings> settings;
  {
    std::lock_guard lock(shell.mutex);
    settings = shell.updater_settings;
  }
  // The set-up sequence fills in the settings on its own thread, so they may not be there yet.
  if (!settings) return fail("the updater is not registered yet");
  auto do_check = [&]() -> Result<Json> {
    auto update = TRY(updater::check(*settings));
    std::lock_guard lock(shell.mutex);
    // Stored even when nothing was found, so an earlier offer does not linger. The staged file is
    // dropped as well: it belongs to the previous check, and install would otherwise pair it with
    // the new update.
    shell.pending_update = update;
    shell.staged_update.reset();
    return update ? updater::to_json(*update) : Json(nullptr);
  };
  auto do_download = [&]() -> Result<Json> {
    std::optional<updater::Update> update;
    {
      std::lock_guard lock(shell.mutex);
      update = shell.pending_update;
    }
    if (!update) return fail("no update is available: check for one first");
    auto path = TRY(updater::download(*settings, *update));
    std::lock_guard lock(shell.mutex);
    // Reached only after a successful download; a failed one leaves the staged path as it was.
    shell.staged_update = path;
    return Json(path.string());
  };
  auto do_install = [&]() -> Result<Json> {
    std::optional<updater::Update> update;
    std::optional<std::filesystem::path> staged;
    {
      std::lock_guard lock(shell.mutex);
      update = shell.pending_update;
      staged = shell.staged_update;
    }
    // Install needs a check that found something and a download made after it, since check clears
    // the staged path.
    if (!update || !staged) return fail("no verified update has been downloaded");
    TRY(updater::install(*settings, *update, *staged));
    return Json(nullptr);
  };
  if (command == "check") return do_check();
  if (command == "download") return do_download();
  if (command == "install") return do_install();
  // Any other granted command downloads and installs in one go. It still needs an earlier check,
  // and a failed download ends it before the install.
  TRY(do_download());
  return do_install();
}

// The glue of one plugin's commands: command is the part after "|".
using PluginGlue = std::function<Reply(ShellState&, std::string_view command, Call&)>;

Reply app_command(ShellState& shell, std::string_view command, Call&) {
  const auto& config = shell.config;
  if (command == "name") return common::OrderedJson(config.product_name);
  if (command == "version") return common::OrderedJson(config.version_text);
  if (command == "identifier") return common::OrderedJson(config.identifier);
  if (command == "shell_version")
    return common::OrderedJson("WebKitGTK " + std::to_string(webkit_get_major_version()) + "." +
                               std::to_string(webkit_get_minor_version()) + "." +
                               std::to_string(webkit_get_micro_version()));
  if (command == "supports_multiple_windows") return common::OrderedJson(false);
  if (command == "bundle_type") return common::OrderedJson(nullptr);
  return command_registry::reply_null();  // register_listener, remove_listener
}

// emit_to is treated like emit and its target is not read: there is a single window to deliver to.
// A missing payload is sent as null.
Reply event_command(ShellState& shell, std::string_view command, Call& call) {
  if (command == "emit" || command == "emit_to") {
    auto event = TRY(call.arg<std::string>("event"));
    auto payload = TRY(call.optional_arg<Json>("payload"));
    shell.app.emit(event, payload.value_or(Json(nullptr)));
  }
  return command_registry::reply_null();  // listening is kept in the page
}

Reply window_command(ShellState& shell, std::string_view command, Call&) {
  return to_reply(window_query(shell, command));
}

// The single web view goes by the window's label, and its size and position are answered with the
// window's inner ones.
Reply webview_command(ShellState& shell, std::string_view command, Call&) {
  const auto& label = shell.config.window.label;
  if (command == "get_all_webviews")
    return common::OrderedJson(Json::array({Json{{"label", label}, {"windowLabel", label}}}));
  if (command == "internal_toggle_devtools") return command_registry::reply_null();  // the web view has none
  return to_reply(window_query(shell, command == "webview_size" ? "inner_size" : "inner_position"));
}

// Writes text only. The page depends on this command for copying, because create_web_view turns
// off clipboard access by script.
Reply clipboard_command(ShellState&, std::string_view, Call& call) {
  auto text = TRY(call.arg<std::string>("text"));
  return to_reply(on_main_thread([text]() -> Result<Json> {
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), static_cast<gint>(text.size()));
    return Json(nullptr);
  }));
}

Reply deep_link_command(ShellState& shell, std::string_view, Call&) {
  // record_links replaces the links on the main thread while this runs on a worker, hence the
  // lock. Reading does not clear them, so a later call gets the same links again; null means none
  // has arrived.
  std::lock_guard lock(shell.mutex);
  return shell.current_links ? common::OrderedJson(*shell.current_links) : common::OrderedJson(nullptr);
}

Reply dialog_command(ShellState& shell, std::string_view command, Call& call) {
  if (command == "message") {
    auto text = TRY(call.optional_arg<std::string>("message"));
    auto title = TRY(call.optional_arg<std::string>("title"));
    auto kind = TRY(call.optional_arg<std::string>("kind"));
    return to_reply(message_dialog(shell, text.value_or(""), title.value_or(shell.config.product_name),
                                   kind.value_or("info")));
  }
  // Every command but "message" is a file dialog, and only "save" selects the saving form. Without
  // options all the defaults apply.
  auto options = TRY(call.optional_arg<DialogOptions>("options"));
  return to_reply(file_dialog(shell, command == "save", options.value_or(DialogOptions{})));
}

// An address is opened itself once its scheme is accepted; for file paths the folder that holds
// each one is opened.
Reply opener_command(ShellState&, std::string_view command, Call& call) {
  if (command == "open_url") {
    auto url = TRY(call.arg<std::string>("url"));
    TRY(shell_permissions::check_opener_url(url));
    return to_reply(open_with_system(url));
  }
  auto paths = TRY(call.optional_arg<std::vector<std::string>>("paths"));
  // "path" is required only when "paths" is absent, so a call with neither fails on "path".
  if (!paths) paths = std::vector<std::string>{TRY(call.arg<std::string>("path"))};
  for (const auto& p : *paths) {
    std::filesystem::path path(p);
    std::error_code ec;
    // A relative path would be resolved against the application's working directory, which the
    // page does not know, so it is refused. The first bad path ends the call, but folders opened
    // for earlier ones stay open.
    if (!path.is_absolute() || !std::filesystem::exists(path, ec)) return fail("path does not exist: " + path.string());
    gchar* uri = g_filename_to_uri(path.parent_path().c_str(), nullptr, nullptr);
    std::string text = uri ? uri : "";
    g_free(uri);
    TRY(open_with_system(text));
  }
  return command_registry::reply_null();
}

Reply process_command(ShellState& shell, std::string_view command, Call& call) {
  if (command == "exit") {
    int code = TRY(call.optional_arg<int32_t>("code")).value_or(0);
    // Quitting destroys the window and stops the main loop, so it must happen on the main thread;
    // the shutdown itself follows in run_shell.
    TRY(on_main_thread([&shell, code]() -> Result<Json> {
      quit_application(shell, code);
      return Json(nullptr);
    }));
    return command_registry::reply_null();
  }
  // restart: the application quits as the Quit item makes it (its whole shutdown runs), and the
  // shell then replaces the process image with a fresh start (run_shell).
  TRY(on_main_thread([&shell]() -> Result<Json> {
    // Set before the quit and on the main thread, where run_shell reads it after the loop has
    // ended to choose between exit and restart.
    shell.restart_requested = true;
    quit_application(shell, 0);
    return Json(nullptr);
  }));
  return command_registry::reply_null();
}

Reply shell_command(ShellState&, std::string_view command, Call& call) {
  if (command == "open") {
    auto target = TRY(call.arg<std::string>("path"));
    // "open" takes the same schemes as the opener plugin, so a plain file path is refused here.
    TRY(shell_permissions::check_opener_url(target));
    return to_reply(open_with_system(target));
  }
  auto program = TRY(call.arg<std::string>("program"));
  auto program_args = TRY(call.optional_arg<std::vector<std::string>>("args")).value_or(std::vector<std::string>{});
  // The page's program and arguments never reach the spawn directly: only the plan made from them
  // does, and a refusal returns before anything starts.
  auto plan = TRY(shell_permissions::plan_execute(program, program_args));
  return to_reply(run_program(plan));
}

Reply updater_plugin_command(ShellState& shell, std::string_view command, Call&) {
  return to_reply(updater_command(shell, command));
}

// The plugins this shell serves; a granted command of any other plugin answers that it is not
// available here.
const std::vector<std::pair<std::string_view, PluginGlue>>& plugin_glues() {
  // The names must match the plugin names in the grants exactly. A plugin missing here still gets
  // its commands registered, but with an empty glue.
  static const std::vector<std::pair<std::string_view, PluginGlue>> glues = {
      {"app", app_command},         {"event", event_command},   {"window", window_command},
      {"webview", webview_command}, {"clipboard-manager", clipboard_command},
      {"deep-link", deep_link_command}, {"dialog", dialog_command}, {"opener", opener_command},
      {"process", process_command}, {"shell", shell_command},   {"updater", updater_plugin_command},
  };
  return glues;
}

}  // namespace

// Must run before the main loop starts taking calls; run_shell checks the table's registration
// status right after it. The handlers do not check grants themselves: dispatch_call does so before
// a plugin command gets this far.
void register_plugin_commands(command_registry::CommandTable& table, ShellState& shell) {
  // The back end opens addresses (the Codex device page) with the desktop's own launcher.
  shell.app.manage(std::make_shared<app::UrlOpener>(app::UrlOpener{[](std::string_view url) -> Status {
    TRY(open_with_system(std::string(url)));
    return {};
  }}));
  for (const auto& grant : app_config::grants()) {
    // Stays empty when no plugin matches, which the handler tests for at call time.
    PluginGlue glue;
    for (const auto& [plugin, plugin_glue] : plugin_glues())
      if (plugin == grant.plugin) glue = plugin_glue;
    for (std::string_view command : grant.commands) {
      // Plugin "dialog" with command "save" is registered as "plugin:dialog|save", the name
      // dispatch_call takes apart again.
      std::string name = "plugin:" + std::string(grant.plugin) + "|" + std::string(command);
      // A sync command runs to its end on the blocking thread that dispatches it, so a handler may
      // wait for a dialog or a program without holding up the main thread.
      table.add(name, command_registry::Mode::sync,
                [&shell, glue, plugin = std::string(grant.plugin), command = std::string(command)](Call& call) -> Reply {
                  if (!glue) return fail(plugin + "." + command + " is not available in this shell");
                  return glue(shell, command, call);
                });
    }
  }
}

}  // namespace shell
