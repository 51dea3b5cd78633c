/*
 * Builds the page's JSON with camelCase keys, keeping the reason key as null when there is none.
 */
#include "sync/records.h"

namespace cloud_sync {

common::OrderedJson to_json(const CloudSyncCapability& capability) {
  common::OrderedJson out = common::OrderedJson::object();
  out["available"] = capability.available;
  out["unavailableReason"] = common::or_null(capability.unavailable_reason);
  return out;
}

}  // namespace cloud_sync
