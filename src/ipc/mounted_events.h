// The application's registry of typed events: every typed event of the command table, by its
// payload type, carrying the event's name. It is managed state, created on first use; the set-up
// sequence mounts the table's events as its last step.
#pragma once

#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "app/app_handle.h"
#include "ipc/command_registry.h"

namespace command_registry {

class MountedEvents {
 public:
  void mount(const Event& event);
  // The name of the event whose payload is the type with this tag, if one is mounted.
  std::optional<std::string> name_of(const void* payload_tag) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<const void*, std::string> names_;
};

// Puts every typed event into the application's event registry.
void mount_events(app::AppHandle& app, std::span<const Event> events);

// The name under which the typed event carrying Payload is mounted, if any.
template <class Payload>
std::optional<std::string> mounted_event_name(const app::AppHandle& app) {
  auto events = app.try_state<MountedEvents>();
  if (!events) return std::nullopt;
  return events->name_of(type_tag<Payload>());
}

}  // namespace command_registry
