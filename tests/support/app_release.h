// Letting go of a test's application. Work the application started (a sign-in's finisher, a model
// listing, an account check) holds a handle of its own and reaches the test's recorders and
// stand-ins through the handle's event sink and managed state, also after the test body returned.
// A fixture that releases its application this way before its own state goes cannot be written with
// that state freed under such work, whatever its members' order and whatever a test waited for.
#pragma once

#include <optional>

#include "app/app_handle.h"
#include "support/eventually.h"

namespace test_support {

// Drops the test's handle and waits until no other holds the application and its runtime has ended:
// once it is gone, its sink and managed state are gone with it, and its threads have been joined (or
// are joined by the process's join of its owned threads). False when something still held it after
// kPatience.
inline bool release_app(std::optional<app::AppHandle>& app) {
  if (!app) return true;
  const app::WeakAppHandle held(*app);
  app.reset();
  return eventually([&] { return held.ended(); });
}

}  // namespace test_support
