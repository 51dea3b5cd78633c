#include "shell/program_start.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include "platform/termination_signals.h"

namespace shell_programs {

namespace {

// The GLib error's text, freed; fallback when there is none.
std::string take_error_text(GError* error, const std::string& fallback) {
  if (!error) return fallback;
  std::string text = error->message;
  g_error_free(error);
  return text;
}

// The desktop's default program for the address: the handler of its scheme, else of its file's
// content type (the order g_app_info_launch_default_for_uri follows). Null with error set when none.
GAppInfo* default_program_for(const std::string& uri, GError** error) {
  GAppInfo* program = nullptr;
  if (gchar* scheme = g_uri_parse_scheme(uri.c_str())) {
    if (*scheme) program = g_app_info_get_default_for_uri_scheme(scheme);
    g_free(scheme);
  }
  if (program) return program;
  GFile* file = g_file_new_for_uri(uri.c_str());
  program = g_file_query_default_handler(file, nullptr, error);
  g_object_unref(file);
  return program;
}

}  // namespace

void reset_signals_in_child(gpointer) { termination_signals::reset_signals_in_child(); }

Status open_in_default_program(const std::string& uri) {
  GError* error = nullptr;
  GAppInfo* program = default_program_for(uri, &error);
  if (!program) return fail(take_error_text(error, "No program is set to open " + uri));
  if (!G_IS_DESKTOP_APP_INFO(program)) {
    g_object_unref(program);
    return fail("No program is set to open " + uri);
  }
  GList uris{};
  uris.data = const_cast<gchar*>(uri.c_str());
  const gboolean launched = g_desktop_app_info_launch_uris_as_manager(
      G_DESKTOP_APP_INFO(program), &uris, nullptr, G_SPAWN_SEARCH_PATH, reset_signals_in_child, nullptr, nullptr,
      nullptr, &error);
  g_object_unref(program);
  if (!launched) return fail(take_error_text(error, "cannot open " + uri));
  return {};
}

}  // namespace shell_programs
