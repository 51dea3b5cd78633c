/*
 * Builds the GTK menu bar from the menu model and carries out what its items do. build_menu_bar
 * creates one context per call, hands it to the window to free, and passes it to the handler of
 * each entry. On activation the handler reads the item back from the entry, and activate applies
 * it to the window, the web view or the application.
 */
#include "shell/menu_gtk.h"

#include "shell/menu_model.h"

namespace shell_menu {

namespace {

// Holds borrowed pointers to the window, view and application; only the About texts are its own.
struct MenuContext {
  GtkWindow* window;
  WebKitWebView* view;
  GApplication* application;
  AboutMetadata about;
  bool fullscreen = false;
};

void show_about(MenuContext* ctx) {
  GtkWidget* dialog = gtk_about_dialog_new();
  gtk_window_set_transient_for(GTK_WINDOW(dialog), ctx->window);
  gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(dialog), ctx->about.name.c_str());
  gtk_about_dialog_set_version(GTK_ABOUT_DIALOG(dialog), ctx->about.version.c_str());
  if (ctx->about.copyright) gtk_about_dialog_set_copyright(GTK_ABOUT_DIALOG(dialog), ctx->about.copyright->c_str());
  if (ctx->about.authors) {
    // GTK expects a null-terminated array. The pointers borrow from ctx->about, and GTK copies the
    // strings, so the vector may go after the call.
    std::vector<const char*> authors;
    for (auto& a : *ctx->about.authors) authors.push_back(a.c_str());
    authors.push_back(nullptr);
    gtk_about_dialog_set_authors(GTK_ABOUT_DIALOG(dialog), authors.data());
  }
  // Runs a nested main loop until the dialog gets a response, so events are still handled while
  // this call waits.
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

void edit(MenuContext* ctx, const char* command) { webkit_web_view_execute_editing_command(ctx->view, command); }

void activate(Item item, MenuContext* ctx) {
  switch (item) {
    case Item::about: return show_about(ctx);
    case Item::hide: return gtk_window_iconify(ctx->window);
    case Item::quit: return g_application_quit(ctx->application);
    case Item::undo: return edit(ctx, WEBKIT_EDITING_COMMAND_UNDO);
    case Item::redo: return edit(ctx, WEBKIT_EDITING_COMMAND_REDO);
    case Item::cut: return edit(ctx, WEBKIT_EDITING_COMMAND_CUT);
    case Item::copy: return edit(ctx, WEBKIT_EDITING_COMMAND_COPY);
    case Item::paste: return edit(ctx, WEBKIT_EDITING_COMMAND_PASTE);
    case Item::select_all: return edit(ctx, WEBKIT_EDITING_COMMAND_SELECT_ALL);
    case Item::fullscreen: {
      // The state is read from the GDK window, so full screen entered through the window manager
      // is also left here. Before the window is realised there is no GDK window, and the item asks
      // for full screen.
      GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(ctx->window));
      bool is_full = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN);
      if (is_full) gtk_window_unfullscreen(ctx->window);
      else gtk_window_fullscreen(ctx->window);
      return;
    }
    case Item::minimize: return gtk_window_iconify(ctx->window);
    case Item::maximize:
      if (gtk_window_is_maximized(ctx->window)) gtk_window_unmaximize(ctx->window);
      else gtk_window_maximize(ctx->window);
      return;
    default: return;
  }
}

// Edit shortcuts are shown but left to the web view, which handles them in text fields itself;
// binding them here as well would act twice.
bool binds_accelerator(Item item) {
  return item == Item::quit || item == Item::hide || item == Item::fullscreen || item == Item::minimize;
}

}  // namespace

GtkWidget* build_menu_bar(const app_config::AppConfig& config, GtkWindow* window, WebKitWebView* view,
                          GApplication* application) {
  auto* ctx = new MenuContext{window, view, application, about_metadata(config)};
  // The window owns the context and frees it on destruction or when this key is set again, so one
  // window can carry only one bar built here.
  g_object_set_data_full(G_OBJECT(window), "quillbay-menu-context", ctx,
                         [](gpointer p) { delete static_cast<MenuContext*>(p); });
  GtkAccelGroup* accel = gtk_accel_group_new();
  gtk_window_add_accel_group(window, accel);

  GtkWidget* bar = gtk_menu_bar_new();
  for (const auto& submenu : menu_without_close_window(config)) {
    GtkWidget* top = gtk_menu_item_new_with_label(submenu.title.c_str());
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(menu), accel);
    for (Item item : submenu.items) {
      if (item == Item::separator) {
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
        continue;
      }
      GtkWidget* entry = gtk_menu_item_new_with_label(item_label(item, config.product_name).c_str());
      gtk_widget_set_sensitive(entry, item_available_on_linux(item));
      std::string accelerator = item_accelerator(item);
      guint key = 0;
      GdkModifierType mods{};
      if (!accelerator.empty()) gtk_accelerator_parse(accelerator.c_str(), &key, &mods);
      // An empty or unparsable accelerator leaves key at 0, and the entry then shows and binds
      // none.
      if (key) {
        GtkWidget* label = gtk_bin_get_child(GTK_BIN(entry));
        gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mods);
        if (binds_accelerator(item)) gtk_widget_add_accelerator(entry, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
      }
      // The enum value travels in the pointer itself: Item::about is 0, stored as null, and reads
      // back as 0.
      g_object_set_data(G_OBJECT(entry), "quillbay-menu-item", GINT_TO_POINTER(static_cast<int>(item)));
      g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer data) {
                         auto it = static_cast<Item>(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(mi), "quillbay-menu-item")));
                         activate(it, static_cast<MenuContext*>(data));
                       }),
                       ctx);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  }
  // The window took its own reference above, so only the one from gtk_accel_group_new is dropped.
  g_object_unref(accel);
  return bar;
}

}  // namespace shell_menu
