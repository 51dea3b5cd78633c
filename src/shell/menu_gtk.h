// Renders the application menu as a GTK menu bar for the window "main".
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/app_config.h"

namespace shell_menu {

// The menu bar of menu_without_close_window(): Edit items act on the web view, View toggles full
// screen, Window minimises and maximises, About opens the About dialog, Quit quits. Services and
// Hide Others are shown greyed out (they have no Linux meaning). No item closes the window.
GtkWidget* build_menu_bar(const app_config::AppConfig& config, GtkWindow* window, WebKitWebView* view,
                          GApplication* application);

}  // namespace shell_menu
