// Records of cloud sync that cross to the page.
#pragma once

#include <optional>
#include <string>

#include "common/json_fields.h"

namespace cloud_sync {

// Whether cloud sync can be used. JSON {"available", "unavailableReason"} in that order; the
// reason is null when available.
struct CloudSyncCapability {
  bool available = false;
  std::optional<std::string> unavailable_reason;
};

constexpr auto describe(json_read::Tag<CloudSyncCapability>) {
  using json_fields::field;
  using R = CloudSyncCapability;
  return json_fields::record<R>({.name = "CloudSyncCapability", .module_path = "db"},
                                field<"available">(&R::available),
                                field<"unavailable_reason">(&R::unavailable_reason));
}

using json_fields::writer::to_json;

}  // namespace cloud_sync
