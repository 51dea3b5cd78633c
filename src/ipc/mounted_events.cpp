/*
 * Maps a payload type's tag to the name of its event, under a mutex and in one object that the
 * application manages, so that an event can be looked up by its C++ payload type.
 */
#include "ipc/mounted_events.h"

namespace command_registry {

void MountedEvents::mount(const Event& event) {
  std::lock_guard lock(mutex_);
  // Mounting the same payload type again replaces the name, so two events sharing a payload leave
  // only the later one. The name is copied and does not depend on the event's storage.
  names_.insert_or_assign(event.payload.tag, std::string(event.name));
}

std::optional<std::string> MountedEvents::name_of(const void* payload_tag) const {
  std::lock_guard lock(mutex_);
  auto it = names_.find(payload_tag);
  if (it == names_.end()) return std::nullopt;
  // Returns a copy made while the lock is held, so a later mount cannot change what the caller
  // has.
  return it->second;
}

void mount_events(app::AppHandle& app, std::span<const Event> events_to_mount) {
  auto events = app.try_state<MountedEvents>();
  if (!events) {
    app.manage(std::make_shared<MountedEvents>());
    events = app.try_state<MountedEvents>();  // another thread may have been first
  }
  for (const Event& event : events_to_mount) events->mount(event);
}

}  // namespace command_registry
