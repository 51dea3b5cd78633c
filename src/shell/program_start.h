// Programs the desktop shell starts through GLib (a terminal window, a program the page runs, the
// default program for a link or a file). Each begins with no signal blocked and every signal at
// its default action (termination_signals::reset_signals_in_child), although the application
// holds the termination signals blocked in every thread, whatever signal arrives meanwhile.
#pragma once

#include <glib.h>

#include <string>

#include "common/result.h"

namespace shell_programs {

// The child set-up function for GLib's spawns (g_spawn_async, g_spawn_sync, ...): runs in the
// child between fork and exec.
void reset_signals_in_child(gpointer);

// Opens the address (a link, or a "file:" address) in the program the desktop names as its default
// for the address's scheme, else for the file's type, as g_app_info_launch_default_for_uri would,
// but through a spawn whose child resets its signals. A program the desktop starts for the
// application over D-Bus (an application that asks for that) is the session's, with its own
// mask. Fails with GLib's text when no program is found or the start fails.
Status open_in_default_program(const std::string& uri);

}  // namespace shell_programs
