// The application menu as data: five submenus of predefined items and no close-window entry.
// The GTK layer renders it as a menu bar; this model is what tests check.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/app_config.h"

namespace shell_menu {

enum class Item {
  about, separator, services, hide, hide_others, quit,
  undo, redo, cut, copy, paste, select_all,
  fullscreen, minimize, maximize,
};

struct Submenu {
  std::string title;
  std::vector<Item> items;
};

// What the About panel shows.
struct AboutMetadata {
  std::string name;
  std::string version;
  std::optional<std::vector<std::string>> authors;
  std::optional<std::string> copyright;
};

// Copyright and author texts for the About panel; the configuration sets neither.
struct AboutTexts {
  std::optional<std::string> copyright;
  std::optional<std::string> author;
};

AboutMetadata about_metadata(const app_config::AppConfig& config, const AboutTexts& texts = {});

// The product-name menu, "Edit", "View", "Window" and "Help", in that order.
std::vector<Submenu> menu_without_close_window(const app_config::AppConfig& config);

// The item's Linux title ("About Quillbay", "Cut", ...) and accelerator in GTK notation ("" for none).
std::string item_label(Item item, const std::string& product_name);
std::string item_accelerator(Item item);
// Services and Hide Others have no Linux meaning: they are shown greyed out.
bool item_available_on_linux(Item item);

}  // namespace shell_menu
