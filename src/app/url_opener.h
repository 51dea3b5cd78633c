// Opening an address in the user's default browser. The desktop shell registers its own launcher
// as managed state; without one (the headless harness, tests) the program "xdg-open" found on PATH
// is run with the address as its one argument, so a stand-in on PATH can record it.
#pragma once

#include <functional>
#include <string_view>

#include "app/app_handle.h"
#include "common/result.h"

namespace app {

// The shell's launcher: opens the address or returns its error text.
struct UrlOpener {
  std::function<Status(std::string_view url)> open;
};

// Opens an https address (anything else: "only https addresses may be opened: {url}") with the
// registered UrlOpener, else with xdg-open ("failed to start xdg-open: {}"). xdg-open is reaped on
// a thread of its own; its exit status is not waited for.
Status open_https_url(const AppHandle& app, std::string_view url);

}  // namespace app
