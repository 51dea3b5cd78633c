/*
 * Describes the menu without any GTK calls: which items stand in which submenu, and each item's
 * text, shortcut and availability. The layout function gives the order, and a renderer asks the
 * per-item functions about each entry. The results depend on the arguments alone, so the calls
 * need no order.
 */
#include "shell/menu_model.h"

namespace shell_menu {

AboutMetadata about_metadata(const app_config::AppConfig& config, const AboutTexts& texts) {
  // Fields are filled by position, so the nullopt is the authors list, which stays unset unless an
  // author text is given.
  AboutMetadata m{config.product_name, config.version_text, std::nullopt, texts.copyright};
  if (texts.author) m.authors = std::vector<std::string>{*texts.author};
  return m;
}

std::vector<Submenu> menu_without_close_window(const app_config::AppConfig& config) {
  using enum Item;
  return {
      {config.product_name, {about, separator, services, separator, hide, hide_others, separator, quit}},
      {"Edit", {undo, redo, separator, cut, copy, paste, select_all}},
      {"View", {fullscreen}},
      {"Window", {minimize, maximize}},
      {"Help", {}},
  };
}

// The switch has no default, so a compiler can warn when a new item lacks a label; the last return
// covers values outside the enum.
std::string item_label(Item item, const std::string& product_name) {
  switch (item) {
    case Item::about: return "About " + product_name;
    case Item::separator: return "";
    case Item::services: return "Services";
    case Item::hide: return "Hide " + product_name;
    case Item::hide_others: return "Hide Others";
    case Item::quit: return "Quit " + product_name;
    case Item::undo: return "Undo";
    case Item::redo: return "Redo";
    case Item::cut: return "Cut";
    case Item::copy: return "Copy";
    case Item::paste: return "Paste";
    case Item::select_all: return "Select All";
    case Item::fullscreen: return "Full Screen";
    case Item::minimize: return "Minimise";
    case Item::maximize: return "Maximise";
  }
  return "";
}

// Here a new item falls to the default and silently has no shortcut, as about and maximize do.
std::string item_accelerator(Item item) {
  switch (item) {
    case Item::quit: return "<Control>q";
    case Item::hide: return "<Control>h";
    case Item::undo: return "<Control>z";
    case Item::redo: return "<Shift><Control>z";
    case Item::cut: return "<Control>x";
    case Item::copy: return "<Control>c";
    case Item::paste: return "<Control>v";
    case Item::select_all: return "<Control>a";
    case Item::fullscreen: return "F11";
    case Item::minimize: return "<Control>m";
    default: return "";
  }
}

bool item_available_on_linux(Item item) { return item != Item::services && item != Item::hide_others; }

}  // namespace shell_menu
