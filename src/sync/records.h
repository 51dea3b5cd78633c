// Records of cloud sync that cross to the page.
#pragma once

#include <optional>
#include <string>

#include "common/json.h"

namespace cloud_sync {

// Whether cloud sync can be used. JSON {"available", "unavailableReason"} in that order; the
// reason is null when available.
struct CloudSyncCapability {
  bool available = false;
  std::optional<std::string> unavailable_reason;
};
common::OrderedJson to_json(const CloudSyncCapability& capability);

}  // namespace cloud_sync
